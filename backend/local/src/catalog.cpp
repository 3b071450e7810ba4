/*
 * Turns a JSON description of a schema into in-memory tables, foreign keys and functions, answers
 * lookups by name, and quotes names for SQL. Lookups return pointers into the catalogue's own
 * containers, or null for an unknown name, so the catalogue must outlive them.
 */
#include "catalog.hpp"

namespace hb {

const Column *Table::column(const std::string &n) const {
  for (const auto &c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

const Table *Catalog::table(const std::string &n) const {
  auto it = tables.find(n);
  return it == tables.end() ? nullptr : &it->second;
}

// Sections and lists read with value may be absent and count as empty; fields read with at are
// required, and a missing one throws.
Catalog Catalog::from_json(const nlohmann::json &doc) {
  Catalog cat;
  for (const auto &t : doc.value("tables", nlohmann::json::array())) {
    Table table;
    table.name = t.at("name").get<std::string>();
    for (const auto &c : t.value("columns", nlohmann::json::array()))
      table.columns.push_back({c.at("name").get<std::string>(), c.at("type").get<std::string>()});
    // The first table of a name wins, as emplace leaves an existing key alone. Functions go into a
    // multimap instead, which keeps overloads side by side.
    cat.tables.emplace(table.name, std::move(table));
  }
  for (const auto &f : doc.value("foreign_keys", nlohmann::json::array())) {
    cat.foreign_keys.push_back({f.at("name").get<std::string>(), f.at("table").get<std::string>(),
                                f.at("columns").get<std::vector<std::string>>(),
                                f.at("ref_table").get<std::string>(),
                                f.at("ref_columns").get<std::vector<std::string>>()});
  }
  for (const auto &f : doc.value("functions", nlohmann::json::array())) {
    Function fn;
    fn.name = f.at("name").get<std::string>();
    for (const auto &p : f.value("params", nlohmann::json::array()))
      fn.params.push_back({p.at("name").get<std::string>(), p.at("type").get<std::string>(),
                           p.value("has_default", false)});
    fn.return_type = f.value("return_type", std::string("void"));
    fn.returns_set = f.value("returns_set", false);
    cat.functions.emplace(fn.name, std::move(fn));
  }
  return cat;
}

std::string quote_ident(const std::string &name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled so that it can't end the identifier early: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace hb
