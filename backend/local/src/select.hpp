// The `select` parameter: columns, aliases, casts and embedded resources
// ("id,title,songs!inner(org_id)"). Pure parsing; the names are checked against
// the catalogue later, when the query is composed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "query.hpp"

namespace hb {

struct SelectItem {
  enum class Kind { star, column, embed };
  Kind kind = Kind::column;
  std::string name;                 // column or embedded table
  std::optional<std::string> alias; // "alias:name"
  std::optional<std::string> cast;  // "name::text"
  std::vector<std::string> hints;   // "!inner", "!fk_name" (embeds only)
  std::vector<SelectItem> children; // embeds only
};

std::variant<std::vector<SelectItem>, ParseError> parse_select(std::string_view text);

}  // namespace hb
