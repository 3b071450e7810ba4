/*
 * Each request becomes one SQL statement in which values travel as numbered parameters and names
 * are looked up in the catalogue before they are quoted into the text. The table builders share a
 * Composer that numbers parameters, hands out aliases and keeps the first error; shape() uses it
 * for the projection and conditions, and embeds become subqueries tied to their parent row.
 * Composer methods return empty results on failure, so its error must be checked before their
 * output is used. Statements that hand back data yield one row: the JSON text, a row count and,
 * for reads that ask, a total.
 */
#include "sql_builder.hpp"

#include <set>

namespace hb {

nlohmann::json ApiError::body() const {
  nlohmann::json j;
  j["code"] = code;
  j["message"] = message;
  // Absent details and hints are written as null, so the four keys are present in each error body.
  j["details"] = details ? nlohmann::json(*details) : nlohmann::json(nullptr);
  j["hint"] = hint ? nlohmann::json(*hint) : nlohmann::json(nullptr);
  return j;
}

// Order matters, as exact codes must come before the class prefixes that would swallow them: 25006
// gives 405 although class 25 gives 500, 53400 gives 500 although class 53 gives 503, and P0001
// gives 400 although P0 gives 500. A code that no line names, such as 22P02, ends as 400.
int status_for_sqlstate(const std::string &s, bool anonymous) {
  auto starts = [&s](const char *p) { return s.rfind(p, 0) == 0; };
  // Insufficient privilege: an anonymous caller gets 401 because signing in may help, a known one
  // 403.
  if (s == "42501") return anonymous ? 401 : 403;
  if (s == "23503" || s == "23505") return 409;
  if (s == "25006") return 405;
  if (s == "42883" || s == "42P01") return 404;
  if (s == "P0001") return 400;
  if (s == "53400") return 500;
  if (starts("08") || starts("53")) return 503;
  if (starts("0L") || starts("0P") || starts("28")) return 403;
  if (starts("09") || starts("25") || starts("2D") || starts("38") || starts("39") || starts("3B") ||
      starts("40") || starts("54") || starts("55") || starts("57") || starts("58") || starts("F0") ||
      starts("HV") || starts("P0") || starts("XX") || s == "42P17")
    return 500;
  return 400;
}

namespace {

ApiError parse_error(const ParseError &e) { return {400, "PGRST100", e.message, e.details, std::nullopt}; }

ApiError table_not_found(const Catalog &cat, const std::string &name) {
  return {404, "PGRST205", "Could not find the table '" + cat.schema + "." + name + "' in the schema cache",
          std::nullopt, std::nullopt};
}

// Uses the SQLSTATE that Postgres itself has for an undefined column, so clients see one code
// whichever side notices.
ApiError column_not_found(const std::string &table, const std::string &column) {
  return {400, "42703", "column " + table + "." + column + " does not exist", std::nullopt, std::nullopt};
}

// Fixed SQL spellings of the casts a select item may ask for.
std::optional<std::string> cast_sql(const std::string &name) {
  // A type name cannot be a parameter and has to stand in the SQL text, so only the right-hand
  // spellings below reach it and the caller's word serves just for the lookup. The match is
  // case-sensitive.
  static const std::pair<const char *, const char *> casts[] = {
      {"text", "text"},       {"int", "integer"},   {"integer", "integer"}, {"int4", "integer"},
      {"bigint", "bigint"},   {"int8", "bigint"},   {"numeric", "numeric"}, {"float8", "double precision"},
      {"boolean", "boolean"}, {"bool", "boolean"},  {"json", "json"},       {"jsonb", "jsonb"},
      {"uuid", "uuid"},       {"date", "date"},     {"timestamptz", "timestamptz"}};
  for (const auto &[n, sql] : casts)
    if (name == n) return std::string(sql);
  return std::nullopt;
}

// A Postgres array literal of text items, every item quoted.
std::string array_literal(const std::vector<std::string> &items) {
  // Quoting keeps commas, braces, empty items and the word NULL as plain text: the items a and b,c
  // give {"a","b,c"}. An empty list gives {}.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Points into the catalogue's list of foreign keys, so it must not outlive the catalogue.
struct Relationship {
  const ForeignKey *fk = nullptr;
  bool to_one = false;  // the parent holds the key
};

// Holds the state of one statement. Use a fresh instance for each, since parameters, aliases and
// the error are not reset.
class Composer {
 public:
  explicit Composer(const Catalog &cat) : cat_(cat) {}

  // Entry 0 belongs to $1, entry 1 to $2 and so on, so this vector must travel with the SQL it was
  // built for.
  std::vector<std::optional<std::string>> params;
  std::optional<ApiError> error;

  // Numbers follow the order of calls, not the place in the text, so a fragment may be composed
  // early and inserted later.
  std::string param(std::optional<std::string> value) {
    params.push_back(std::move(value));
    return "$" + std::to_string(params.size());
  }

  // Aliases are unique in the whole statement, so a nested subquery can name its outer row without
  // hiding it.
  std::string new_alias() { return "_t" + std::to_string(next_alias_++); }

  std::string qualified(const Table &t) const { return quote_ident(cat_.schema) + "." + quote_ident(t.name); }

  // A column reference of `table` under `alias`, or an error.
  std::optional<std::string> column_ref(const Table &t, const std::string &alias, const std::string &column) {
    // The catalogue's own name is what gets quoted into the SQL; the requested text serves only
    // for the lookup.
    const Column *c = t.column(column);
    if (!c) {
      fail(column_not_found(t.name, column));
      return std::nullopt;
    }
    return alias + "." + quote_ident(c->name);
  }

  void fail(ApiError e) {
    // The first error wins, so failures that merely follow from it do not replace the cause.
    if (!error) error = std::move(e);
  }

  // The JSON object of one row: keys are parameters, values catalogue columns.
  std::string projection(const Table &t, const std::string &alias, const std::vector<SelectItem> &items,
                         const std::vector<Filter> &filters, std::vector<std::string> &inner_conditions) {
    std::vector<std::pair<std::string, std::string>> pairs;  // key placeholder, value expression
    // Holds the alias where one is given, because filters address an embed by its key in the
    // answer: "a:songs(id)" is reached through a path starting with a, not songs.
    std::set<std::string> embed_names;
    for (const auto &item : items) {
      switch (item.kind) {
        case SelectItem::Kind::star:
          // The star expands to the catalogue's columns, so a column added in the database appears
          // only once the catalogue has been reloaded.
          for (const auto &c : t.columns) pairs.emplace_back(param(c.name), alias + "." + quote_ident(c.name));
          break;
        case SelectItem::Kind::column: {
          auto ref = column_ref(t, alias, item.name);
          if (!ref) return {};
          std::string expr = *ref;
          if (item.cast) {
            auto sql = cast_sql(*item.cast);
            if (!sql) {
              fail({400, "PGRST100", "\"failed to parse select parameter\"", "unsupported cast " + *item.cast,
                    std::nullopt});
              return {};
            }
            expr = "(" + expr + ")::" + *sql;
          }
          pairs.emplace_back(param(item.alias.value_or(item.name)), expr);
          break;
        }
        case SelectItem::Kind::embed: {
          std::string key = item.alias.value_or(item.name);
          embed_names.insert(key);
          // Besides the subquery for the value, an !inner embed appends an exists test to
          // inner_conditions, which the caller must add to this level's where clause.
          auto sub = embed(t, alias, item, key, filters, inner_conditions);
          if (error) return {};
          pairs.emplace_back(param(key), sub);
          break;
        }
      }
    }
    // Filters naming an embedded resource that the select does not embed.
    for (const auto &f : filters)
      if (!f.path.empty() && !embed_names.count(f.path.front()))
        fail({400, "PGRST108",
              "'" + f.path.front() + "' is not an embedded resource in this request", std::nullopt,
              "Verify that '" + f.path.front() + "' is included in the 'select' query parameter."});
    // A filter without an embed to act on has to stop the request; dropped silently, it would let
    // more rows through than were asked for.
    if (error) return {};
    return build_object(pairs);
  }

  // Conditions of this level's filters (those without a path).
  std::vector<std::string> conditions(const Table &t, const std::string &alias, const std::vector<Filter> &filters) {
    // An empty result means either no filters or a failure. Callers must check error before
    // building the where clause, above all for an update or delete, where a lost condition would
    // widen the statement to the whole table.
    std::vector<std::string> out;
    for (const auto &f : filters) {
      if (!f.path.empty()) continue;
      auto ref = column_ref(t, alias, f.column);
      if (!ref) return {};
      out.push_back(condition(*ref, f));
    }
    return out;
  }

  // Returns text ready to append, or nothing when there are no terms. Terms a descending and b
  // give " order by a desc, b asc" with quoted, aliased names. Without a nulls choice Postgres
  // applies its default: last when ascending, first when descending.
  std::string order_by(const Table &t, const std::string &alias, const std::vector<OrderTerm> &order) {
    std::string out;
    for (const auto &term : order) {
      auto ref = column_ref(t, alias, term.column);
      if (!ref) return {};
      out += out.empty() ? " order by " : ", ";
      out += *ref + (term.descending ? " desc" : " asc");
      if (term.nulls_first) out += *term.nulls_first ? " nulls first" : " nulls last";
    }
    return out;
  }

 private:
  const Catalog &cat_;
  int next_alias_ = 1;  // _t0 is the top-level relation

  static std::string build_object(const std::vector<std::pair<std::string, std::string>> &pairs) {
    // json_build_object takes at most 100 arguments: larger rows are merged in chunks.
    constexpr size_t chunk = 50;
    // Each pair takes two arguments, hence 50 pairs a chunk: 120 pairs make objects of 50, 50 and
    // 20. The merge goes through jsonb because json has no || operator, and jsonb does not keep
    // key order. Rows of up to 50 pairs stay plain json in select order.
    if (pairs.empty()) return "json_build_object()";
    std::vector<std::string> parts;
    for (size_t i = 0; i < pairs.size(); i += chunk) {
      std::string part = "json_build_object(";
      for (size_t j = i; j < std::min(pairs.size(), i + chunk); ++j) {
        if (j > i) part += ", ";
        // json_build_object accepts arguments of any type, so a bare placeholder would leave
        // Postgres unable to determine the key's type; the cast settles it.
        part += pairs[j].first + "::text, " + pairs[j].second;
      }
      parts.push_back(part + ")");
    }
    if (parts.size() == 1) return parts[0];
    std::string merged;
    for (const auto &p : parts) merged += (merged.empty() ? "(" : " || ") + p + "::jsonb";
    return merged + ")::json";
  }

  std::string condition(const std::string &ref, const Filter &f) {
    std::string c;
    switch (f.op) {
      // No cast is written on the value, which lets Postgres derive the parameter's type from the
      // column, so a number compares as a number rather than as text.
      case FilterOp::eq: c = ref + " = " + param(f.value); break;
      case FilterOp::neq: c = ref + " <> " + param(f.value); break;
      case FilterOp::gt: c = ref + " > " + param(f.value); break;
      case FilterOp::gte: c = ref + " >= " + param(f.value); break;
      case FilterOp::lt: c = ref + " < " + param(f.value); break;
      case FilterOp::lte: c = ref + " <= " + param(f.value); break;
      case FilterOp::like:
      case FilterOp::ilike: {
        std::string pattern = f.value;
        // The star is the URL-friendly wildcard: "*abc*" becomes "%abc%". A % or _ already in the
        // value keeps its SQL meaning. The column is cast to text so that patterns also work on
        // types such as uuid or integer.
        for (auto &ch : pattern)
          if (ch == '*') ch = '%';
        c = "(" + ref + ")::text " + (f.op == FilterOp::like ? "like " : "ilike ") + param(pattern);
        break;
      }
      case FilterOp::is: {
        static const std::pair<const char *, const char *> words[] = {
            {"null", "null"}, {"true", "true"}, {"false", "false"}, {"unknown", "unknown"}};
        // The word after IS is SQL syntax and cannot be a parameter, so it comes from this table.
        // The value must be one of these four words, as nothing else fills c.
        for (const auto &[w, sql] : words)
          if (f.value == w) c = ref + " is " + sql;
        break;
      }
      // The list travels as one array parameter, so its length does not change the SQL. An empty
      // array matches no row, and its negation matches all.
      case FilterOp::in: c = ref + " = any(" + param(array_literal(f.values)) + ")"; break;
    }
    // Negation covers the whole comparison. On a null column both "= 5" and "not (= 5)" give null,
    // so such a row passes neither; only the IS tests tell nulls apart.
    return f.negated ? "not (" + c + ")" : c;
  }

  std::optional<Relationship> relationship(const Table &parent, const Table &child,
                                           const std::vector<std::string> &hints) {
    // Keys are searched in both directions. For a table that refers to itself the first branch
    // wins, so its key is added once, as to-one, instead of twice as an ambiguous pair.
    std::vector<Relationship> found;
    for (const auto &fk : cat_.foreign_keys) {
      if (fk.table == parent.name && fk.ref_table == child.name) found.push_back({&fk, true});
      else if (fk.table == child.name && fk.ref_table == parent.name) found.push_back({&fk, false});
    }
    for (const auto &h : hints) {
      // These two words choose the kind of join, not a key. Other hints narrow the candidates by
      // constraint name or by the column of a one-column key: with two keys from songs to users,
      // "users!created_by" keeps the one on created_by. A hint that matches nothing leaves the
      // list empty and ends in the not-found error.
      if (h == "inner" || h == "left") continue;
      std::vector<Relationship> narrowed;
      for (const auto &r : found)
        if (r.fk->name == h || (r.fk->columns.size() == 1 && r.fk->columns[0] == h)) narrowed.push_back(r);
      found = std::move(narrowed);
    }
    if (found.size() == 1) return found[0];
    if (found.empty()) {
      fail({400, "PGRST200",
            "Could not find a relationship between '" + parent.name + "' and '" + child.name +
                "' in the schema cache",
            std::nullopt, std::nullopt});
    } else {
      fail({300, "PGRST201",
            "Could not embed because more than one relationship was found for '" + parent.name + "' and '" +
                child.name + "'",
            std::nullopt, "Try changing '" + child.name + "' to one of the relationship names with '!'"});
    }
    return std::nullopt;
  }

  std::string join_condition(const Relationship &r, const std::string &parent_alias, const std::string &child_alias) {
    std::string out;
    // Column i of the key pairs with referenced column i, so composite keys need both lists in the
    // same order. If songs.album_id refers to albums.id, embedding albums in songs compares the
    // child's id with the parent's album_id, and embedding songs in albums compares the child's
    // album_id with the parent's id.
    for (size_t i = 0; i < r.fk->columns.size(); ++i) {
      if (i) out += " and ";
      if (r.to_one)
        out += child_alias + "." + quote_ident(r.fk->ref_columns[i]) + " = " + parent_alias + "." +
               quote_ident(r.fk->columns[i]);
      else
        out += child_alias + "." + quote_ident(r.fk->columns[i]) + " = " + parent_alias + "." +
               quote_ident(r.fk->ref_columns[i]);
    }
    return out;
  }

  std::string embed(const Table &parent, const std::string &parent_alias, const SelectItem &item,
                    const std::string &key, const std::vector<Filter> &filters,
                    std::vector<std::string> &parent_inner_conditions) {
    // An unknown table is reported as a missing relationship, the same answer as for a known table
    // that has no key to the parent.
    const Table *child = cat_.table(item.name);
    if (!child) {
      fail({400, "PGRST200",
            "Could not find a relationship between '" + parent.name + "' and '" + item.name +
                "' in the schema cache",
            std::nullopt, std::nullopt});
      return {};
    }
    auto rel = relationship(parent, *child, item.hints);
    if (!rel) return {};
    bool inner = false;
    for (const auto &h : item.hints)
      if (h == "inner") inner = true;

    // Filters addressed to this embed, one level down.
    std::vector<Filter> child_filters;
    // The first path step is consumed here: under the embed songs, a path of songs, parts becomes
    // parts and goes one level further, while a path of just songs becomes empty and filters the
    // child itself. Copies are changed, so sibling embeds still see the full paths.
    for (const auto &f : filters) {
      if (!f.path.empty() && f.path.front() == key) {
        Filter g = f;
        g.path.erase(g.path.begin());
        child_filters.push_back(std::move(g));
      }
    }

    // Builds the from and where text that ties the child to the parent row, under whichever alias
    // is passed. The projection has to be composed before the conditions are joined, because it
    // fills nested_inner. The join condition comes first, so the where clause is not empty even
    // without filters.
    auto body_for = [&](const std::string &alias, bool with_projection, std::string &projection_out) {
      std::vector<std::string> conds{join_condition(*rel, parent_alias, alias)};
      std::vector<std::string> nested_inner;
      if (with_projection) {
        std::vector<SelectItem> items = item.children;
        projection_out = projection(*child, alias, items, child_filters, nested_inner);
      } else {
        // Only the nested inner joins matter for the existence test.
        std::vector<SelectItem> embeds;
        for (const auto &c : item.children)
          if (c.kind == SelectItem::Kind::embed) embeds.push_back(c);
        projection(*child, alias, embeds, child_filters, nested_inner);
      }
      for (auto &c : conditions(*child, alias, child_filters)) conds.push_back(std::move(c));
      for (auto &c : nested_inner) conds.push_back(std::move(c));
      std::string where;
      for (const auto &c : conds) where += (where.empty() ? " where " : " and ") + c;
      return " from " + qualified(*child) + " " + alias + where;
    };

    std::string alias = new_alias();
    std::string proj;
    std::string from = body_for(alias, true, proj);
    if (error) return {};
    // A to-one embed is a single object, or null when nothing matches. A to-many embed is an
    // array, and coalesce is needed because json_agg over no rows gives null rather than [].
    std::string sub = rel->to_one ? "(select " + proj + from + " limit 1)"
                                  : "(select coalesce(json_agg(" + proj + "), '[]'::json)" + from + ")";
    // The value subquery alone would leave the parent row in place with null or []. Dropping the
    // parent takes a separate exists test in its where clause, composed again under its own alias
    // because the first subquery's alias is not visible there.
    if (inner) {
      std::string alias2 = new_alias();
      std::string unused;
      std::string from2 = body_for(alias2, false, unused);
      if (error) return {};
      parent_inner_conditions.push_back("exists (select 1" + from2 + ")");
    }
    return sub;
  }
};

// The where text is empty or starts with " where ", so it can directly follow the table alias.
struct Shape {
  std::string projection;
  std::string where;
};

// Projection and conditions of the top level of a request over `alias`.
std::optional<Shape> shape(Composer &c, const Table &t, const std::string &alias, const TableRequest &req) {
  std::vector<SelectItem> items = req.select;
  // A request without a select answers with all columns.
  if (items.empty()) items.push_back(SelectItem{SelectItem::Kind::star, "*", {}, {}, {}, {}});
  std::vector<std::string> inner;
  Shape s;
  s.projection = c.projection(t, alias, items, req.filters, inner);
  if (c.error) return std::nullopt;
  auto conds = c.conditions(t, alias, req.filters);
  if (c.error) return std::nullopt;
  // The inner-join tests join the row filters with "and", so a row must pass both to be returned
  // or counted.
  for (auto &x : inner) conds.push_back(std::move(x));
  for (const auto &x : conds) s.where += (s.where.empty() ? " where " : " and ") + x;
  return s;
}

// Opens a parenthesis that the user of this text must close with ") _s", around a select that
// names its JSON column _j. The outer aggregate gives one row even when nothing matches, with []
// and 0, and its count covers the rows actually returned.
const char *kAggregate = "select coalesce(json_agg(_s._j), '[]'::json)::text, count(*) from (";

// Wraps a data-modifying statement whose rows (all columns) are handed back.
Built wrap_write(Composer &c, const Table &t, const TableRequest &req, const std::string &write_sql) {
  // Without a representation the bare write runs and the select is not looked at, so an unknown
  // column in it goes unreported.
  if (!req.return_representation) {
    if (c.error) return *c.error;
    return Statement{write_sql, c.params, false, false};
  }
  TableRequest top = req;
  top.filters.clear();  // the write already narrowed the rows
  for (const auto &f : req.filters)
    if (!f.path.empty()) top.filters.push_back(f);
  auto s = shape(c, t, "_r", top);
  if (!s) return *c.error;
  // The write must alias its target as _t0. Returning _t0.* rather than * keeps the columns of an
  // update's _v source out of the result. Postgres runs both parts on one snapshot: _w carries the
  // written rows, while tables read by embeds appear as they stood before the write.
  return Statement{"with _w as (" + write_sql + " returning _t0.*) " + kAggregate + "select " + s->projection +
                       " as _j from _w as _r" + s->where + ") _s",
                   c.params, true, false};
}

bool has_embedded_filter(const TableRequest &req) {
  for (const auto &f : req.filters)
    if (!f.path.empty()) return true;
  return false;
}

}  // namespace

// Parameters are numbered in the order the parts are composed: projection, filters, then limit and
// offset. The order clause adds none.
Built build_read(const Catalog &cat, const TableRequest &req) {
  const Table *t = cat.table(req.table);
  if (!t) return table_not_found(cat, req.table);
  Composer c(cat);
  auto s = shape(c, *t, "_t0", req);
  if (!s) return *c.error;
  std::string order = c.order_by(*t, "_t0", req.order);
  if (c.error) return *c.error;
  // A window count sees every matching row before the limit and offset apply.
  std::string sql = req.count_total
                        ? "select coalesce(json_agg(_s._j), '[]'::json)::text, count(*), max(_s._total) from (select " +
                              s->projection + " as _j, count(*) over () as _total"
                        : kAggregate + std::string("select ") + s->projection + " as _j";
  // Ordering sits inside the subquery so that it applies before the limit, and json_agg then
  // collects the rows in that order.
  sql += " from " + c.qualified(*t) + " _t0" + s->where + order;
  if (req.limit) sql += " limit " + c.param(std::to_string(*req.limit)) + "::bigint";
  if (req.offset) sql += " offset " + c.param(std::to_string(*req.offset)) + "::bigint";
  sql += ") _s";
  Statement st{sql, c.params, true, false};
  // Announces the third result column. If the offset skips past the last row, no row carries the
  // window count and that column is null.
  st.counts_total = req.count_total;
  return st;
}

namespace {

// The written columns: the `columns` parameter, or every key of the body, each
// checked against the table.
std::variant<std::vector<std::string>, ApiError> write_columns(const Table &t, const TableRequest &req,
                                                                const nlohmann::json &rows) {
  // Takes the union of keys over all rows: {"a":1} and {"b":2} give a and b. A row that lacks one
  // of them gets null there, not the column's default. When the columns parameter is present, body
  // keys outside it are ignored without a check.
  std::vector<std::string> names;
  std::set<std::string> seen;
  auto add = [&](const std::string &key) -> std::optional<ApiError> {
    // Rows usually repeat the same keys, and Postgres refuses a column that is listed twice.
    if (seen.count(key)) return std::nullopt;
    const Column *col = t.column(key);
    if (!col)
      return ApiError{400, "PGRST204", "Could not find the '" + key + "' column of '" + t.name + "' in the schema cache",
                      std::nullopt, std::nullopt};
    seen.insert(key);
    names.push_back(col->name);
    return std::nullopt;
  };
  if (req.columns) {
    for (const auto &k : *req.columns)
      if (auto e = add(k)) return *e;
  } else {
    for (const auto &row : rows)
      for (const auto &[k, v] : row.items())
        if (auto e = add(k)) return *e;
  }
  return names;
}

std::string quoted_list(const std::vector<std::string> &names, const std::string &prefix = "") {
  std::string out;
  // The prefix is inserted unquoted, so it must be fixed SQL such as "_v.".
  for (const auto &n : names) out += (out.empty() ? "" : ", ") + prefix + quote_ident(n);
  return out;
}

}  // namespace

Built build_insert(const Catalog &cat, const TableRequest &req, const nlohmann::json &body) {
  const Table *t = cat.table(req.table);
  if (!t) return table_not_found(cat, req.table);
  // A single object becomes an array of one, so both forms share the path below.
  nlohmann::json rows = body.is_array() ? body : nlohmann::json::array({body});
  for (const auto &r : rows)
    if (!r.is_object())
      return ApiError{400, "PGRST102", "Empty or invalid json", "every row must be a JSON object", std::nullopt};
  if (has_embedded_filter(req))
    return ApiError{400, "PGRST100", "filters on embedded resources are not allowed here", std::nullopt, std::nullopt};
  auto cols = write_columns(*t, req, rows);
  if (auto *e = std::get_if<ApiError>(&cols)) return *e;
  const auto &names = std::get<std::vector<std::string>>(cols);
  Composer c(cat);
  std::string table = c.qualified(*t);
  std::string sql;
  // "default values" inserts exactly one row, so {} is accepted here while [] and [{},{}] are
  // refused.
  if (names.empty()) {
    // Rows without keys: one row of defaults each.
    if (rows.size() != 1)
      return ApiError{400, "PGRST102", "Empty or invalid json", "rows without columns", std::nullopt};
    sql = "insert into " + table + " as _t0 default values";
  } else {
    // The whole body is one parameter, however many rows it has. The null record lends
    // json_populate_recordset the table's row type, so Postgres converts each field to its
    // column's type.
    sql = "insert into " + table + " as _t0 (" + quoted_list(names) + ") select " + quoted_list(names, "_v.") +
          " from json_populate_recordset(null::" + table + ", " + c.param(rows.dump()) + "::json) as _v";
  }
  return wrap_write(c, *t, req, sql);
}

Built build_update(const Catalog &cat, const TableRequest &req, const nlohmann::json &body) {
  const Table *t = cat.table(req.table);
  if (!t) return table_not_found(cat, req.table);
  if (!body.is_object())
    return ApiError{400, "PGRST102", "Empty or invalid json", "the body must be a JSON object", std::nullopt};
  // These have no counterpart in the statement built here; ignoring them would change more rows
  // than the caller meant.
  if (has_embedded_filter(req) || req.limit || req.offset)
    return ApiError{400, "PGRST100", "only column filters may narrow an update", std::nullopt, std::nullopt};
  auto cols = write_columns(*t, req, nlohmann::json::array({body}));
  if (auto *e = std::get_if<ApiError>(&cols)) return *e;
  const auto &names = std::get<std::vector<std::string>>(cols);
  Composer c(cat);
  std::string table = c.qualified(*t);
  // Filter values take their numbers before the body does: with one filter, the filter is $1 and
  // the body $2, although the body stands earlier in the text.
  auto conds = c.conditions(*t, "_t0", req.filters);
  if (c.error) return *c.error;
  std::string where;
  for (const auto &x : conds) where += (where.empty() ? " where " : " and ") + x;
  // The read starts with its own Composer, so the parameters gathered above are dropped. It hands
  // back rows even if no representation was asked for.
  if (names.empty()) {
    // Nothing to change: answer with the rows the filters name.
    TableRequest read = req;
    return build_read(cat, read);
  }
  std::string set;
  for (const auto &n : names) set += (set.empty() ? "" : ", ") + quote_ident(n) + " = _v." + quote_ident(n);
  // The one-row source _v has no join condition, so each row the filters match takes its new
  // values from it. Without filters the statement covers the whole table.
  std::string sql = "update " + table + " as _t0 set " + set + " from json_populate_record(null::" + table + ", " +
                    c.param(body.dump()) + "::json) as _v" + where;
  return wrap_write(c, *t, req, sql);
}

Built build_delete(const Catalog &cat, const TableRequest &req) {
  const Table *t = cat.table(req.table);
  if (!t) return table_not_found(cat, req.table);
  if (has_embedded_filter(req) || req.limit || req.offset)
    return ApiError{400, "PGRST100", "only column filters may narrow a delete", std::nullopt, std::nullopt};
  Composer c(cat);
  auto conds = c.conditions(*t, "_t0", req.filters);
  // Must come before the where text is built: after a failed lookup conds is empty, which would
  // read as a delete without filters.
  if (c.error) return *c.error;
  std::string where;
  for (const auto &x : conds) where += (where.empty() ? " where " : " and ") + x;
  return wrap_write(c, *t, req, "delete from " + c.qualified(*t) + " as _t0" + where);
}

Built build_rpc(const Catalog &cat, const std::string &name, const nlohmann::json &args) {
  if (!args.is_object())
    return ApiError{400, "PGRST102", "Empty or invalid json", "the body must be a JSON object of named parameters",
                    std::nullopt};
  // Arguments are matched by name alone; their values play no part in choosing an overload.
  std::vector<std::string> keys;
  for (const auto &[k, v] : args.items()) keys.push_back(k);
  auto signature = [&]() {
    std::string list;
    for (const auto &k : keys) list += (list.empty() ? "" : ", ") + k;
    return cat.schema + "." + name + "(" + list + ")";
  };

  // The overload whose parameters cover the keys and whose other parameters have defaults.
  std::vector<const Function *> matches;
  auto range = cat.functions.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    // With f(a, b default), the keys {a} and {a, b} fit, {b} fails because a has no default, and
    // {a, c} fails because c is unknown.
    const Function &fn = it->second;
    bool ok = true;
    for (const auto &k : keys) {
      bool known = false;
      for (const auto &p : fn.params) known = known || p.name == k;
      ok = ok && known;
    }
    for (const auto &p : fn.params)
      if (!p.has_default && !args.contains(p.name)) ok = false;
    if (ok) matches.push_back(&fn);
  }
  if (matches.empty())
    return ApiError{404, "PGRST202", "Could not find the function " + signature() + " in the schema cache",
                    std::nullopt,
                    range.first == range.second ? std::nullopt
                                                : std::optional<std::string>("The function exists, but its parameters are different")};
  // Defaults can make a call ambiguous: f(a) and f(a, b default) both accept {a}. Guessing might
  // run the wrong function, so the caller is told.
  if (matches.size() > 1)
    return ApiError{300, "PGRST203", "Could not choose the best candidate function between several overloads of " +
                                         signature(),
                    std::nullopt, std::nullopt};
  const Function &fn = *matches[0];

  Composer c(cat);
  std::string call_args, record_def;
  for (const auto &p : fn.params) {
    // Omitted parameters stay out of the call so that Postgres applies their defaults; passing
    // null would override them. Named notation allows gaps in the middle of the list.
    if (!args.contains(p.name)) continue;
    call_args += (call_args.empty() ? "" : ", ") + quote_ident(p.name) + " => _a." + quote_ident(p.name);
    // The type comes from the catalogue and stands unquoted, as it is SQL type syntax rather than
    // an identifier.
    record_def += (record_def.empty() ? "" : ", ") + quote_ident(p.name) + " " + p.type;
  }
  std::string call = quote_ident(cat.schema) + "." + quote_ident(fn.name) + "(" + call_args + ")";
  // json_to_record needs at least one column definition, so a call without arguments has no source
  // record and binds no parameter.
  std::string from = record_def.empty() ? ""
                                        : " from json_to_record(" + c.param(args.dump()) + "::json) as _a(" +
                                              record_def + ")";
  Statement st;
  if (fn.returns_set) {
    // The call reads its arguments from _a, an earlier item of the same from clause, which is what
    // lateral permits. A function that returns no rows answers [] and 0.
    std::string src = record_def.empty() ? " from " + call + " as _f"
                                         : from + " cross join lateral " + call + " as _f";
    st.sql = "select coalesce(json_agg(_f), '[]'::json)::text, count(*)" + src;
  } else if (fn.return_type == "void") {
    st.sql = "select null::text, count(*) from (select " + call + " as _v" + from + ") as _x";
    // Lets the reader of the result tell a void function from one that returned null, since the
    // text column is null in both cases.
    st.returns_void = true;
  } else {
    // The constant 1 keeps the column layout of the other forms: JSON text, then a count.
    st.sql = "select to_json(" + call + ")::text, 1" + from;
  }
  st.params = c.params;
  return st;
}

std::variant<TableRequest, ApiError> parse_table_request(
    const std::string &table, const std::vector<std::pair<std::string, std::string>> &query) {
  TableRequest req;
  req.table = table;
  // Repeated filters add up, while a repeated select, order, limit, offset or columns keeps the
  // last value. The reserved words are tested before filters, so a column named "order" or "limit"
  // cannot be filtered by its bare name.
  for (const auto &[key, value] : query) {
    if (key == "select") {
      auto sel = parse_select(value);
      if (auto *e = std::get_if<ParseError>(&sel)) return parse_error(*e);
      req.select = std::get<std::vector<SelectItem>>(sel);
    } else if (key == "order") {
      auto ord = parse_order(value);
      if (auto *e = std::get_if<ParseError>(&ord)) return parse_error(*e);
      req.order = std::get<std::vector<OrderTerm>>(ord);
    } else if (key == "limit" || key == "offset") {
      auto n = parse_count(value);
      if (!n) return ApiError{400, "PGRST100", "\"failed to parse " + key + " (" + value + ")\"", std::nullopt, std::nullopt};
      (key == "limit" ? req.limit : req.offset) = *n;
    } else if (key == "columns") {
      // Reuses the select grammar so that quoted names work here too, then refuses what only a
      // select may hold. An empty value parses as "*" and is refused as well.
      auto sel = parse_select(value);
      if (auto *e = std::get_if<ParseError>(&sel)) return parse_error(*e);
      std::vector<std::string> cols;
      for (const auto &item : std::get<std::vector<SelectItem>>(sel)) {
        if (item.kind != SelectItem::Kind::column || item.alias || item.cast)
          return ApiError{400, "PGRST100", "\"failed to parse columns parameter (" + value + ")\"", std::nullopt, std::nullopt};
        cols.push_back(item.name);
      }
      req.columns = std::move(cols);
    } else if (key == "and" || key == "or" || key == "on_conflict") {
      // Refused by name because the branch below would otherwise take them for column filters and
      // report a misleading error.
      return ApiError{400, "PGRST100", "\"" + key + "\" is not supported by this server", std::nullopt, std::nullopt};
    } else {
      auto f = parse_filter(key, value);
      if (auto *e = std::get_if<ParseError>(&f)) return parse_error(*e);
      req.filters.push_back(std::get<Filter>(f));
    }
  }
  return req;
}

}  // namespace hb
