// What the server knows of the exposed schema: tables and their columns,
// foreign keys for embedding, functions and their named parameters. Every
// identifier that reaches SQL comes from here, never from the request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hb {

struct Column {
  std::string name;
  std::string type;  // as pg_catalog.format_type renders it
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // in attribute order
  const Column *column(const std::string &name) const;
};

struct ForeignKey {
  std::string name;
  std::string table;                // the referencing table
  std::vector<std::string> columns; // its columns
  std::string ref_table;            // the referenced table
  std::vector<std::string> ref_columns;
};

struct Param {
  std::string name;
  std::string type;
  bool has_default = false;
};

struct Function {
  std::string name;
  std::vector<Param> params;  // input parameters, in order
  std::string return_type;
  bool returns_set = false;
};

struct Catalog {
  std::string schema = "public";
  std::map<std::string, Table> tables;
  std::vector<ForeignKey> foreign_keys;
  std::multimap<std::string, Function> functions;

  const Table *table(const std::string &name) const;

  // Built from the JSON document that the schema query returns (also the
  // form that unit tests write by hand):
  // {"tables":[{"name":…,"columns":[{"name":…,"type":…}]}],
  //  "foreign_keys":[{"name":…,"table":…,"columns":[…],"ref_table":…,"ref_columns":[…]}],
  //  "functions":[{"name":…,"params":[{"name":…,"type":…,"has_default":…}],
  //                "return_type":…,"returns_set":…}]}
  static Catalog from_json(const nlohmann::json &doc);
};

// Quotes a name known to the catalogue as an SQL identifier.
std::string quote_ident(const std::string &name);

}  // namespace hb
