// Composes the SQL of REST reads, writes and function calls. The statement
// text holds only catalogue names (quoted), fixed keywords and $n placeholders;
// every value and every response key that the request supplies is a parameter.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog.hpp"
#include "query.hpp"
#include "select.hpp"

namespace hb {

struct ApiError {
  int status = 400;
  std::string code;
  std::string message;
  std::optional<std::string> details;
  std::optional<std::string> hint;
  nlohmann::json body() const;
};

struct Statement {
  std::string sql;
  std::vector<std::optional<std::string>> params;
  // True: the statement yields one row (JSON text of the rows, row count).
  // False: it yields nothing; the affected count is the command's.
  bool yields_rows = true;
  bool returns_void = false;  // a function call whose result is void
  // Reads that count: a third column holds every matching row's number,
  // whatever the limit and offset (null when the page itself is empty).
  bool counts_total = false;
};

// The parts of a REST request that shape its statement.
struct TableRequest {
  std::string table;
  std::vector<SelectItem> select;  // empty: "*"
  std::vector<Filter> filters;
  std::vector<OrderTerm> order;
  std::optional<long long> limit;
  std::optional<long long> offset;
  bool count_total = false;             // reads: also count every matching row
  bool return_representation = false;   // writes: hand the rows back
  std::optional<std::vector<std::string>> columns;  // inserts: the `columns` parameter
};

using Built = std::variant<Statement, ApiError>;

Built build_read(const Catalog &cat, const TableRequest &req);
Built build_insert(const Catalog &cat, const TableRequest &req, const nlohmann::json &body);
Built build_update(const Catalog &cat, const TableRequest &req, const nlohmann::json &body);
Built build_delete(const Catalog &cat, const TableRequest &req);
Built build_rpc(const Catalog &cat, const std::string &function, const nlohmann::json &args);

// Turns a REST query string into a TableRequest (select, filters, order,
// limit, offset, columns); errors are the PGRST1xx parse errors.
std::variant<TableRequest, ApiError> parse_table_request(
    const std::string &table, const std::vector<std::pair<std::string, std::string>> &query);

// PostgreSQL error → HTTP status, as the hosted REST layer maps them.
int status_for_sqlstate(const std::string &sqlstate, bool anonymous);

}  // namespace hb
