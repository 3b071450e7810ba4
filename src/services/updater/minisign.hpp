#pragma once
// Verification of minisign signatures: the public-key file and the
// signature file as the minisign tool writes them, checked with libsodium.
// Both signature forms are accepted: "Ed" signs the file itself, "ED" its
// BLAKE2b-512 digest. The trusted comment is covered by the global
// signature, so what it says can be relied on once verify() succeeds.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace harmonela::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A key from the Base64 of the whole two-line public-key file (the form the
// build setting holds) or from the file's text itself.
Result<PublicKey> public_key_from_base64(std::string_view base64_of_file);
Result<PublicKey> public_key_from_file_text(std::string_view text);

struct Verified {
  std::string trusted_comment;
  bool prehashed = false;
};

// A signature file read and proven as far as it can be without the data:
// its form, the key that made it, and its trusted comment (covered by the
// global signature, so what it says can be relied on from here).
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 64> bytes{};
  std::string trusted_comment;
};
Result<Signature> read_signature(const PublicKey& key, std::string_view signature_file);

// The BLAKE2b-512 digest that the prehashed form signs, taken in pieces as
// the data arrives.
class Digest {
 public:
  Digest();
  void update(std::span<const std::uint8_t> piece);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};  // crypto_generichash_state, kept out of this header
};

// Whether `signature` signs the data: by its digest in the prehashed form,
// by the data itself in the whole-file form.
Result<void> check_digest(const PublicKey& key, const Signature& signature, const std::array<std::uint8_t, 64>& digest);
Result<void> check_whole(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// Checks `signature_file` (the signature file's whole text) over `data`
// held whole: the three steps above.
Result<Verified> verify(const PublicKey& key, std::string_view signature_file, std::span<const std::uint8_t> data);

// Plain Base64 (the standard alphabet, with padding); line breaks and spaces
// around the text are ignored.
Result<std::string> decode_base64(std::string_view text);

}  // namespace harmonela::minisign
