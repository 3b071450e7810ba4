/*
 * Recursive descent over one forward-moving cursor turns the text into a tree of items: list()
 * reads items between commas, item() reads one and calls list() again for an embed's children, and
 * name() reads the identifiers. Errors travel in a shared string instead of exceptions: whoever
 * fails sets it, the callers stop once it is non-empty, and run() reports it with the cursor's
 * position. The parser holds only a view, so the text must outlive the parse.
 */
#include "select.hpp"

#include <cctype>

namespace hb {

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Text left over after the list is an error: "id)" stops at ")" with pos_ at 2 and is reported
  // as column 3.
  std::variant<std::vector<SelectItem>, ParseError> run() {
    auto items = list();
    if (!error_.empty()) return fail();
    if (pos_ != s_.size()) {
      error_ = "unexpected \"" + std::string(1, s_[pos_]) + "\"";
      return fail();
    }
    return items;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
  int depth_ = 0;

  ParseError fail() const {
    return ParseError{"\"failed to parse select parameter (" + std::string(s_) + ")\" (line 1, column " +
                          std::to_string(pos_ + 1) + ")",
                      error_};
  }

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool at2(const char *two) const {
    return pos_ + 1 < s_.size() && s_[pos_] == two[0] && s_[pos_ + 1] == two[1];
  }

  static bool name_char(char c) {
    // isalnum is undefined for negative values, hence the cast. Bytes from 0x80 up are accepted so
    // that UTF-8 names work without quotes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  // A bare name or a double-quoted one ("" inside quotes is a quote).
  std::optional<std::string> name() {
    std::string out;
    if (at('"')) {
      ++pos_;
      for (;;) {
        if (pos_ >= s_.size()) {
          error_ = "unterminated quoted name";
          return std::nullopt;
        }
        char c = s_[pos_++];
        if (c == '"') {
          // pos_ is already past the first quote here, so a second one means an escaped quote:
          // "a""b" yields a"b.
          if (at('"')) {
            out += '"';
            ++pos_;
          } else {
            break;
          }
        } else {
          out += c;
        }
      }
      if (out.empty()) error_ = "empty name";
      return out.empty() ? std::nullopt : std::optional(out);
    }
    while (pos_ < s_.size() && name_char(s_[pos_])) out += s_[pos_++];
    if (out.empty()) {
      error_ = pos_ < s_.size() ? "unexpected \"" + std::string(1, s_[pos_]) + "\"" : "unexpected end of input";
      return std::nullopt;
    }
    return out;
  }

  std::vector<SelectItem> list() {
    std::vector<SelectItem> items;
    // The top-level list counts as depth 1, which leaves room for seven nested child lists. Error
    // returns skip the decrement, which has no effect because an error ends the parse.
    if (++depth_ > 8) {
      error_ = "embedding nested too deeply";
      return items;
    }
    for (;;) {
      auto it = item();
      if (!error_.empty()) return items;
      // Dereferencing is valid because item() returns nullopt only with error_ set.
      items.push_back(std::move(*it));
      if (!at(',')) break;
      ++pos_;
    }
    --depth_;
    return items;
  }

  std::optional<SelectItem> item() {
    SelectItem it;
    if (at('*')) {
      ++pos_;
      it.kind = SelectItem::Kind::star;
      return it;
    }
    auto first = name();
    if (!first) return std::nullopt;
    // The second test keeps "total::text" a cast; otherwise its first colon would be taken for an
    // alias separator.
    if (at(':') && !at2("::")) {
      ++pos_;
      it.alias = *first;
      auto second = name();
      if (!second) return std::nullopt;
      it.name = *second;
    } else {
      it.name = *first;
    }
    while (at('!')) {
      ++pos_;
      auto hint = name();
      if (!hint) return std::nullopt;
      it.hints.push_back(*hint);
    }
    if (at('(')) {
      ++pos_;
      it.kind = SelectItem::Kind::embed;
      if (at(')')) {
        ++pos_;  // "table()" embeds nothing but still filters with !inner
        return it;
      }
      it.children = list();
      if (!error_.empty()) return std::nullopt;
      if (!at(')')) {
        error_ = "expected \")\"";
        return std::nullopt;
      }
      ++pos_;
      return it;
    }
    if (!it.hints.empty()) {
      error_ = "a hint needs an embedded resource";
      return std::nullopt;
    }
    if (at2("::")) {
      pos_ += 2;
      auto cast = name();
      if (!cast) return std::nullopt;
      it.cast = *cast;
    }
    it.kind = SelectItem::Kind::column;
    return it;
  }
};

}  // namespace

std::variant<std::vector<SelectItem>, ParseError> parse_select(std::string_view text) {
  // A missing select means all columns.
  if (text.empty()) text = "*";
  return Parser(text).run();
}

}  // namespace hb
