/*
 * Checks minisign signatures with libsodium. Key and signature texts are split into lines, their
 * Base64 decoded and the tag, key id and raw bytes cut out at fixed offsets. read_signature()
 * proves only the trusted comment; the file itself is proven afterwards by check_whole(), for data
 * held in memory, or by check_digest(), for data fed piece by piece through Digest. verify() runs
 * both stages in that order for a caller that has everything at hand.
 */
#include "services/updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace harmonela::minisign {
namespace {

// Without a trailing space, unlike kTrusted below, whose space is cut off with the prefix so that
// the signed comment starts at its first character.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// libsodium picks its implementations once; without that nothing can be
// verified.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The text split at line feeds, a carriage return before each dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty line:
  // "a\n" gives one line, "a\n\nb" gives three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (!sodium_ready()) return make_error("libsodium não pôde ser iniciada");
  while (!text.empty() && std::strchr(" \t\r\n", text.front())) text.remove_prefix(1);
  while (!text.empty() && std::strchr(" \t\r\n", text.back())) text.remove_suffix(1);
  // Room for the longest possible result, cut to size later: 56 characters get 45 bytes, of which
  // a public key fills 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium stops at a foreign character without failing, so only the
  // comparison with the text's end rejects trailing junk. Empty text decodes to an empty string;
  // callers check the length.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return make_error("Base64 inválido");
  out.resize(length);
  return out;
}

Result<PublicKey> public_key_from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  // The key is the first line that is not a comment.
  for (std::string_view line : lines) {
    if (line.empty() || line.rfind(kUntrusted, 0) == 0) continue;
    auto raw = decode_base64(line);
    // Two bytes of algorithm tag, eight of key id, 32 of key: 42 in all. The copies below rely on
    // this exact length.
    if (!raw || raw.value().size() != 2 + 8 + 32 || raw.value().compare(0, 2, "Ed") != 0)
      return make_error("chave pública minisign malformada");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw.value().data() + 2, 8);
    std::memcpy(key.key.data(), raw.value().data() + 10, 32);
    return key;
  }
  return make_error("chave pública minisign ausente");
}

Result<PublicKey> public_key_from_base64(std::string_view base64_of_file) {
  auto text = decode_base64(base64_of_file);
  if (!text) return make_error("chave pública de atualização malformada (Base64 inválido)");
  return public_key_from_file_text(text.value());
}

Result<Signature> read_signature(const PublicKey& key, std::string_view signature_file) {
  if (!sodium_ready()) return make_error("libsodium não pôde ser iniciada");
  auto lines = lines_of(signature_file);
  // untrusted comment, signature, trusted comment, global signature: a file
  // without the trusted part is refused, since its comment could be anything.
  if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return make_error("assinatura malformada");
  // Blank lines after the fourth are tolerated, any other text is not.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return make_error("assinatura malformada");

  auto sig = decode_base64(lines[1]);
  if (!sig || sig.value().size() != 2 + 8 + crypto_sign_BYTES) return make_error("assinatura malformada");
  const std::string& s = sig.value();
  Signature out;
  if (s.compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else if (s.compare(0, 2, "Ed") == 0) {
    out.prehashed = false;
  } else {
    return make_error("assinatura de um algoritmo desconhecido");
  }
  // The id is a plain label that gives a clearer error for the wrong key; the proof comes from the
  // signature checks.
  if (std::memcmp(s.data() + 2, key.key_id.data(), 8) != 0)
    return make_error("assinatura feita por outra chave");
  std::memcpy(out.bytes.data(), s.data() + 10, crypto_sign_BYTES);

  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = decode_base64(lines[3]);
  if (!global || global.value().size() != crypto_sign_BYTES) return make_error("assinatura malformada");
  // The global signature covers the 64 raw signature bytes followed by the comment, so a
  // 20-character comment makes an 84-byte message. This ties the comment to this one signature: it
  // can't be moved to another.
  std::string signed_comment(s.data() + 10, crypto_sign_BYTES);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.value().data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return make_error("comentário confiável da assinatura adulterado");
  out.trusted_comment = std::string(comment);
  return out;
}

// The hash state lives in raw storage reached through casts, so a libsodium whose state outgrew
// these limits must stop the build.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);
// The constructor asks for the maximum length and finish() returns 64 bytes; the two must agree,
// because BLAKE2b mixes the output length into the hash.
static_assert(crypto_generichash_BYTES_MAX == 64 && crypto_sign_BYTES == 64);

Digest::Digest() {
  (void)sodium_ready();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

// Pieces may be cut anywhere, but must arrive in file order and before finish().
void Digest::update(std::span<const std::uint8_t> piece) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), piece.data(), piece.size());
}

std::array<std::uint8_t, 64> Digest::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), out.data(), out.size());
  return out;
}

Result<void> check_digest(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& digest) {
  // A whole-file signature over a digest would prove nothing about the file.
  if (!signature.prehashed || crypto_sign_verify_detached(signature.bytes.data(), digest.data(), digest.size(),
                                                          key.key.data()) != 0)
    return make_error("assinatura não confere com o arquivo");
  return {};
}

// A prehashed signature covers the 64-byte hash, the other kind the data itself, which therefore
// has to be in memory whole.
Result<void> check_whole(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
  if (signature.prehashed) {
    Digest digest;
    digest.update(data);
    return check_digest(key, signature, digest.finish());
  }
  if (crypto_sign_verify_detached(signature.bytes.data(), data.data(), data.size(), key.key.data()) != 0)
    return make_error("assinatura não confere com o arquivo");
  return {};
}

// The trusted comment is handed out only once both the comment and the data have passed under the
// same key.
Result<Verified> verify(const PublicKey& key, std::string_view signature_file, std::span<const std::uint8_t> data) {
  auto signature = read_signature(key, signature_file);
  if (!signature) return signature.error();
  if (auto ok = check_whole(key, signature.value(), data); !ok) return ok.error();
  return Verified{signature.value().trusted_comment, signature.value().prehashed};
}

}  // namespace harmonela::minisign
