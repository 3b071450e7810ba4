#pragma once
// What a release manifest offers: semantic versions, the manifest's two
// forms and the entry of this build's platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace harmonela::release {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "1.2.3", "v1.2.3-rc.1+build.5"; leading "v" characters are ignored.
Result<SemVer> parse_version(std::string_view text);
// Precedence as semantic versioning orders it: <0, 0 or >0.
int compare(const SemVer& a, const SemVer& b);

// Whether both texts are versions of equal precedence ("v0.7.0" and "0.7.0").
bool same_version(std::string_view a, std::string_view b);

// The platform name this build looks up ("linux-x86_64", "darwin-aarch64").
std::string this_platform();

struct Offer {
  std::string version;  // as the manifest writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the signature file's text
};

// Reads the manifest and answers the offer when its version is strictly
// greater than `current`, nothing when it is not; fails for a body that is
// not a manifest, or an offer without a usable entry for `platform`.
Result<std::optional<Offer>> read_manifest(std::string_view body, const SemVer& current, const std::string& platform);

// The trusted comment of a release's signature says what was signed, as
// space- (or tab-) separated fields "key:value":
//   timestamp:<unix time> file:<archive name> version:<version> platform:<platform>
// (scripts/publish-release writes it). An archive is installed only when
// "version" names the offered version and "platform" this build's, each
// exactly once; a signature made for another release or platform, or by a
// signer that did not say, is refused. Other fields are not read.
Result<void> check_signed_for(std::string_view trusted_comment, const std::string& version,
                              const std::string& platform);

}  // namespace harmonela::release
