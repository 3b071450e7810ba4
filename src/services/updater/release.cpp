/*
 * Decides whether a release manifest offers a version newer than the current one, and whether a
 * signature's comment was made for that offer. Version text goes through parse_version into a
 * SemVer and compare orders two of them; read_manifest and same_version both rest on that pair.
 * The updater calls read_manifest during its check, then check_signed_for before it downloads,
 * once minisign::read_signature has proven the comment. No state is kept between calls.
 */
#include "services/updater/release.hpp"

#include <cctype>

#include "runtime/json.hpp"

namespace harmonela::release {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Eighteen digits reach 999,999,999,999,999,999 at most, well under the 64-bit limit, so the loop
// cannot wrap. The error text is empty because parse_version replaces it with its own.
Result<std::uint64_t> number(std::string_view s) {
  // No leading zeros, and small enough to compare without overflow.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 18) return make_error("");
  std::uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

}  // namespace

Result<SemVer> parse_version(std::string_view text) {
  const std::string bad = "versão inválida: " + std::string(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata is cut off before the search for '-', since it may hold hyphens itself:
  // "1.0.0+a-b" has no pre-release. It is still checked, so the empty identifier in "1.0.0+a..b"
  // fails the parse.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    text = text.substr(0, plus);
    std::size_t start = 0;
    for (;;) {
      auto dot = build.find('.', start);
      if (!identifier_ok(build.substr(start, dot - start))) return make_error(bad);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  SemVer v;
  std::string_view core = text;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    std::string_view pre = text.substr(dash + 1);
    std::size_t start = 0;
    for (;;) {
      auto dot = pre.find('.', start);
      std::string_view id = pre.substr(start, dot - start);
      // "rc.01" is refused, "rc.0" and "0a" are accepted; compare relies on this when it ranks
      // numeric identifiers by length.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return make_error(bad);
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return make_error(bad);
    auto n = number(core.substr(start, dot - start));
    if (!n) return make_error(bad);
    *parts[i] = n.value();
    start = dot + 1;
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release outranks any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Compared as text because pre-release numbers have no length limit and could overflow an
      // integer: 9 against 10 is settled by length, 10 against 12 by character order on the next
      // line.
      if (int c = cmp(x.size(), y.size())) return c;  // no leading zeros: longer is larger
      if (int c = cmp(x, y)) return c;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = cmp(x, y)) {
      return c;
    }
  }
  // With the shared identifiers equal, the longer list ranks higher: 1.0.0-rc comes before
  // 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

// Text that does not parse matches nothing, not even itself.
bool same_version(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  return x && y && compare(x.value(), y.value()) == 0;
}

std::string this_platform() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__aarch64__)
  return os + "-aarch64";
#else
  return os + "-x86_64";
#endif
}

Result<std::optional<Offer>> read_manifest(std::string_view body, const SemVer& current, const std::string& platform) {
  Json m = Json::parse(body, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return make_error("o manifesto da versão não é um objeto JSON");
  auto text = [&](const Json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto optional_text = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = m.find(key);
    if (it == m.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return make_error(std::string("o campo \"") + key + "\" do manifesto não é texto");
    return std::optional<std::string>(it->get<std::string>());
  };

  Offer offer;
  auto version = text(m, "version");
  if (!version) return make_error("o manifesto não tem \"version\"");
  auto parsed = parse_version(*version);
  if (!parsed) return parsed.error();
  // Notes and date are checked ahead of the version comparison, so a wrong type fails even when
  // there is no update. Errors in the platform entry, address or signature surface only for a
  // newer version.
  auto notes = optional_text("notes");
  if (!notes) return notes.error();
  auto date = optional_text("pub_date");
  if (!date) return date.error();
  if (compare(parsed.value(), current) <= 0) return std::optional<Offer>{};
  offer.version = *version;
  offer.notes = notes.value();
  offer.pub_date = date.value();

  // Without "platforms" the manifest's top level serves as the entry, whatever the platform; once
  // "platforms" is present, there is no falling back to it.
  const Json* entry = &m;
  if (auto it = m.find("platforms"); it != m.end()) {
    if (!it->is_object()) return make_error("\"platforms\" do manifesto não é um objeto");
    auto p = it->find(platform);
    if (p == it->end() || !p->is_object())
      return make_error("o manifesto não tem entrada para a plataforma " + platform);
    entry = &*p;
  }
  auto url = text(*entry, "url");
  auto signature = text(*entry, "signature");
  if (!url || !signature)
    return make_error("a entrada da plataforma " + platform + " não tem \"url\" e \"signature\"");
  if (url->rfind("https://", 0) != 0 && url->rfind("http://", 0) != 0)
    return make_error("endereço da atualização não é http(s): " + *url);
  offer.url = *url;
  offer.signature = *signature;
  return std::optional<Offer>(std::move(offer));
}

Result<void> check_signed_for(std::string_view comment, const std::string& version, const std::string& platform) {
  std::optional<std::string_view> signed_version, signed_platform;
  while (!comment.empty()) {
    std::size_t end = comment.find_first_of(" \t");
    std::string_view field = comment.substr(0, end);
    // Two separators in a row give an empty field, which has no colon and is skipped.
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
    auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = field.substr(0, colon), value = field.substr(colon + 1);
    auto* slot = key == "version" ? &signed_version : key == "platform" ? &signed_platform : nullptr;
    if (!slot) continue;
    // A repeat is refused even with the same value, so neither occurrence can silently win.
    if (*slot) return make_error("a assinatura diz \"" + std::string(key) + "\" mais de uma vez");
    *slot = value;
  }
  if (!signed_version || !signed_platform)
    return make_error("a assinatura não diz para que versão e plataforma foi feita");
  // Versions match by precedence, so a signature for "v1.2.0" covers "1.2.0"; the platform below
  // must match to the letter.
  if (!same_version(version, *signed_version))
    return make_error("a assinatura é da versão " + std::string(*signed_version) + ", não da " + version);
  if (*signed_platform != platform)
    return make_error("a assinatura é da plataforma " + std::string(*signed_platform) + ", não da " + platform);
  return {};
}

}  // namespace harmonela::release
