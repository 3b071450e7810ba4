// The updater against the minisign tool (an independent signer) and a
// release server on the loopback interface: signature forms and refusals,
// what a signature says it was made for, the manifest and version rules,
// archive entries that would escape the installed directory or disagree with
// what an earlier entry made, installs that overlap or lose their folder or
// the disk's space halfway, and the whole check → download → install road.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script_server.hpp"
#include "service_call.hpp"
#include "services/http/http_service.hpp"
#include "services/updater/bundle.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/release.hpp"
#include "services/updater/updater_service.hpp"
#include "runtime/unique_fd.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Creates missing parent folders and replaces what the file held. The stream is a temporary,
// closed at the end of the statement, so a reader that comes next sees the whole content.
void put_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Standard Base64 with padding and no line breaks, so the result fits on one line or in a JSON
// string. Three bytes become four characters: "sig" is 0x736967, whose 6-bit groups 28, 54, 37 and
// 39 give "c2ln", the signature value used in the manifests below. Empty input gives an empty
// string.
std::string base64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Takes whole groups of three and leaves none, one or two bytes for the branches below.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter where `char` is signed: a byte of 0x80 or more would be sign-extended and
    // would index outside the table.
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  // One byte left gives two characters and two signs of padding: "s" is 0x73, whose groups 28 and
  // 48 give "cw==".
  if (i + 1 == s.size()) {
    unsigned n = (unsigned char)s[i] << 16;
    out += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

// One entry of a test archive: a file, a folder, a symbolic or hard link.
struct Entry {
  // Stored as written, so "VERSION" and "./VERSION" go into the archive as different texts for the
  // same place.
  std::string path;
  // Used for kind 'f'; the other kinds carry no data.
  std::string content;
  char kind = 'f';  // 'f' file, 'd' folder, 'l' symlink, 'h' hard link, 'p' fifo
  // For a symbolic link, relative to the folder the link is in ("../VERSION" from icons/up); for a
  // hard link, the name of another entry counted from the top of the archive.
  std::string target;
  unsigned perm = 0;  // 0: 0755 for folders and the executable, else 0644
};

// A gzip tar of the entries, written with libarchive so that any name can go
// in (a tar tool refuses to write some of the hostile ones).
Bytes make_archive(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  // Without the filter the result is a plain tar, which one test needs in order to see it refused.
  if (gzip) archive_write_add_filter_gzip(a);
  // This format writes ordinary headers and adds extended ones for the entries that need them.
  archive_write_set_format_pax_restricted(a);
  // Turns off the padding of the last block, so the bytes end where the gzip stream ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    // Folders and names ending in the executable's name get 0755, with or without a leading "./".
    // An explicit `perm` wins, which is how a test packs an executable that lacks its execute bit.
    const bool executable = e.kind == 'd' || e.path.ends_with(bundle::kExecutable);
    archive_entry_set_perm(ae, e.perm ? e.perm : executable ? 0755 : 0644);
    switch (e.kind) {
      case 'd': archive_entry_set_filetype(ae, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      case 'h':
        // In a tar a hard link is a regular-file entry that names its target; here it has neither
        // size nor data.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        break;
      case 'p': archive_entry_set_filetype(ae, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    // Only a plain file has had its size announced, so only a plain file has data to write.
    if (e.kind == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return bytes_of(out);
}

// The archive in an open file, as the updater holds a downloaded one.
std::shared_ptr<UniqueFd> held(const Bytes& archive) {
  // An anonymous file in memory: it has no name in any folder, so it does not show in the
  // directory listings the tests compare. The descriptor closes with the last holder of the shared
  // pointer.
  auto file = std::make_shared<UniqueFd>(::memfd_create("archive", MFD_CLOEXEC));
  // The write leaves the file position at the end. The tests pass this same descriptor to
  // `inspect` and then to `unpack`, so each of them has to start reading from the beginning by
  // itself.
  EXPECT_EQ(::write(file->fd, archive.data(), archive.size()), static_cast<ssize_t>(archive.size()));
  return file;
}

// The trusted comment scripts/publish-release writes.
std::string signed_for(const std::string& version, const std::string& platform = "linux-x86_64") {
  // The fields are separated by spaces. For "0.7.0" the text ends in "version:0.7.0
  // platform:linux-x86_64", the two fields `check_signed_for` compares with the offer.
  return "timestamp:1765000000 file:harmonela-" + version + "-" + platform + ".tar.gz version:" + version +
         " platform:" + platform;
}

// The content of an installable archive of `version`.
std::vector<Entry> release_entries(const std::string& version) {
  // The order counts for the tests that act in the middle of an unpack: the executable comes
  // before the icons, and icons/32x32.png is the last entry. The contents repeat the version, so a
  // file found on disk tells which release it came from.
  return {{"./", "", 'd'},
          {"./VERSION", version + "\n"},
          {"./harmonela_desktop", "#!/bin/sh\necho " + version + "\n"},
          {"./icons", "", 'd'},
          {"./icons/32x32.png", "png " + version}};
}

// Key pairs and signatures made by the minisign program.
class Signer {
 public:
  // Makes a key pair without a password (-W), so the signing commands later do not stop to ask for
  // one. The paths stand in single quotes on a shell command line and must not contain one
  // themselves.
  explicit Signer(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    run("minisign -G -W -f -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null 2>&1");
  }
  fs::path pub() const { return dir_ / "key.pub"; }
  fs::path sec() const { return dir_ / "key.sec"; }
  // The build setting's form: Base64 of the whole public-key file.
  std::string pubkey_setting() const { return base64(test::slurp(pub())); }

  // The signature file's text for `data`, prehashed unless `legacy`.
  std::string sign(const Bytes& data, bool legacy = false, const std::string& comment = "") const {
    // Each call reuses this one file, so a signature belongs to the data of the call that returned
    // it, and calls on the same Signer must not overlap.
    fs::path file = dir_ / "signed.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return sign_file(file, legacy, comment);
  }
  std::string sign_file(const fs::path& file, bool legacy = false, const std::string& comment = "") const {
    // The old signature goes first: if minisign then failed, the read below would give an empty
    // string and not the signature of an earlier call.
    fs::remove(file.string() + ".minisig");
    // "-l" asks for the legacy form, which signs the file itself and not its hash. With an empty
    // comment the option is left out, and minisign writes a trusted comment of its own.
    run("minisign -S " + std::string(legacy ? "-l " : "") + (comment.empty() ? "" : "-t '" + comment + "' ") +
        "-s '" + sec().string() + "' -m '" + file.string() + "' >/dev/null 2>&1");
    return test::slurp(file.string() + ".minisig");
  }

 private:
  // ASSERT needs a function that returns nothing. A failure leaves `run` and marks the test as
  // failed, but the caller goes on.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  fs::path dir_;
};

// Gives each test its own temporary directory and a new key pair inside it. The signer is made
// after `top_` because its keys live there, and the whole tree is removed at the end.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = test::make_temp_top("updater");
    signer_ = std::make_unique<Signer>(top_ / "keys");
  }
  void TearDown() override { fs::remove_all(top_); }

  fs::path top_;
  std::unique_ptr<Signer> signer_;
};

// ---- signatures ---------------------------------------------------------------

TEST_F(UpdaterTest, SignaturesOfBothFormsByTheKeyAreAcceptedAndTheirTrustedCommentRead) {
  const Bytes data = make_archive(release_entries("0.7.0"));
  auto key = minisign::public_key_from_base64(signer_->pubkey_setting());
  ASSERT_TRUE(key.ok()) << key.error().message;
  // The same data signed both ways: `verify` has to tell the form from the signature itself,
  // report it in `prehashed`, and return the comment unchanged.
  for (bool legacy : {false, true}) {
    auto verified = minisign::verify(key.value(), signer_->sign(data, legacy, "harmonela 0.7.0"), data);
    ASSERT_TRUE(verified.ok()) << (legacy ? "legacy: " : "prehashed: ") << verified.error().message;
    EXPECT_EQ(verified.value().prehashed, !legacy);
    EXPECT_EQ(verified.value().trusted_comment, "harmonela 0.7.0");
  }
}

TEST_F(UpdaterTest, SignaturesThatDoNotProveTheArchiveAreRefused) {
  const Bytes data = make_archive(release_entries("0.7.0"));
  auto key = minisign::public_key_from_base64(signer_->pubkey_setting()).value();
  const std::string good = signer_->sign(data);
  const std::string good_legacy = signer_->sign(data, true);
  // A second key pair in a folder of its own, so the first signer's key files are not overwritten.
  Signer stranger(top_ / "stranger");

  Bytes flipped = data;
  // Flips one bit in the middle and keeps the length, so size alone cannot reveal the change.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string tampered = good;
  // 18 is the length of "\ntrusted comment: ", so the insertion lands on the first character of
  // the comment. The signature over the archive still holds; the one that covers the comment no
  // longer does.
  auto at = tampered.find("\ntrusted comment: ") + 18;
  tampered.insert(at, "file:harmonela-0.9.9.tar.gz ");
  std::string swapped_form = good;  // the prehashed signature passed off as a legacy one
  {
    // `line` is the start of the second line, the Base64 of the signature itself. Its first two
    // bytes name the form, "ED" for prehashed and "Ed" for legacy, so setting the second to 'd'
    // asks the verifier to check a signature over the hash as if it covered the whole archive.
    auto line = swapped_form.find('\n') + 1;
    auto raw = minisign::decode_base64(swapped_form.substr(line, swapped_form.find('\n', line) - line)).value();
    raw[1] = 'd';
    swapped_form.replace(line, swapped_form.find('\n', line) - line, base64(raw));
  }

  struct Case {
    const char* name;
    std::string signature;
    Bytes data;
    // A piece of the message that belongs to this kind of refusal, so a case refused for some
    // other reason fails the test.
    const char* error;
  } cases[] = {
      {"a flipped byte in the archive", good, flipped, "não confere"},
      {"a flipped byte, legacy form", good_legacy, flipped, "não confere"},
      {"signed by another key", stranger.sign(data), data, "outra chave"},
      {"truncated signature", good.substr(0, good.size() / 2), data, "malformada"},
      {"signature without its trusted part", good.substr(0, good.find("trusted comment:")), data, "malformada"},
      {"tampered trusted comment", tampered, data, "adulterado"},
      {"form letter changed", swapped_form, data, "não confere"},
      {"empty", "", data, "malformada"},
  };
  for (const auto& c : cases) {
    auto verified = minisign::verify(key, c.signature, c.data);
    // Asserted because the error is read on the next line, and a successful result has none.
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().message.find(c.error), std::string::npos) << c.name << ": " << verified.error().message;
  }
  EXPECT_FALSE(minisign::public_key_from_base64("bm90IGEga2V5").ok());  // "not a key"
}

// ---- versions and manifests ---------------------------------------------------

TEST(UpdaterRelease, VersionsOrderAsSemanticVersioningSays) {
  // Each is lower than the next.
  const char* ordered[] = {"0.6.0",         "0.6.1",          "0.7.0-alpha", "0.7.0-alpha.1", "0.7.0-alpha.beta",
                           "0.7.0-beta",    "0.7.0-beta.2",   "0.7.0-beta.11", "0.7.0-rc.1", "v0.7.0",
                           "0.10.0",        "1.0.0"};
  // Compares neighbours in both directions, so a comparison that is right one way round only is
  // caught. The list has the places where text order would differ: "beta.2" before "beta.11",
  // "0.7.0" before "0.10.0", and a pre-release before its release.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = release::parse_version(ordered[i]), b = release::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(release::compare(a.value(), b.value()), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(release::compare(b.value(), a.value()), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Leading "v"s and build metadata do not count.
  EXPECT_EQ(release::compare(release::parse_version("vv1.2.3+build.7").value(), release::parse_version("1.2.3").value()), 0);
  // Exactly three numbers are required, without leading zeros. The parts after "-" and "+" may not
  // be empty, and a numeric pre-release part may not start with zero either, as in "1.2.3-01".
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+"})
    EXPECT_FALSE(release::parse_version(bad).ok()) << bad;
}

TEST(UpdaterRelease, ManifestsOfBothFormsOfferOnlyAStrictlyGreaterVersion) {
  const auto current = release::parse_version("0.6.0").value();
  const std::string entry = R"({"url":"https://x.example/h.tar.gz","signature":"c2ln"})";
  // Pastes its arguments into the JSON unescaped: `platforms` must be a JSON object, while
  // `version` is plain text without quotes.
  auto per_platform = [&](const std::string& version, const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"Novidades","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
           platforms + "}";
  };
  struct Case {
    const char* name;
    std::string manifest;
    const char* outcome;  // "offer", "none" or the start of an error's text
  } cases[] = {
      {"v0.7.0 per platform", per_platform("v0.7.0", R"({"linux-x86_64":)" + entry + "}"), "offer"},
      {"flat form", R"({"version":"0.7.0","url":"https://x.example/h.tar.gz","signature":"c2ln"})", "offer"},
      {"pre-release of the next", per_platform("0.7.0-rc.1", R"({"linux-x86_64":)" + entry + "}"), "offer"},
      {"same version", per_platform("0.6.0", R"({"linux-x86_64":)" + entry + "}"), "none"},
      {"older version", per_platform("0.5.9", R"({"linux-x86_64":)" + entry + "}"), "none"},
      {"pre-release of this one", per_platform("0.6.0-rc.2", R"({"linux-x86_64":)" + entry + "}"), "none"},
      {"older, even without an entry", per_platform("0.5.0", "{}"), "none"},
      {"no entry for this platform", per_platform("0.7.0", R"({"darwin-aarch64":)" + entry + "}"), "o manifesto não tem entrada"},
      {"entry without signature", per_platform("0.7.0", R"({"linux-x86_64":{"url":"https://x.example/a"}})"), "a entrada"},
      {"flat without url", R"({"version":"0.7.0","signature":"c2ln"})", "a entrada"},
      {"url not http", per_platform("0.7.0", R"({"linux-x86_64":{"url":"file:///etc/passwd","signature":"c2ln"}})"), "endereço"},
      {"no version", R"({"url":"https://x.example/a","signature":"c2ln"})", "o manifesto não tem \"version\""},
      {"bad version", per_platform("sete", "{}"), "versão inválida"},
      {"not json", "<html>", "o manifesto da versão não é"},
  };
  for (const auto& c : cases) {
    // Three answers are possible: an error, success with nothing to offer, and success with an
    // offer. The version is compared before the platform's entry is looked up: 0.5.0 with no
    // entries is simply "none", while 0.7.0 without an entry for this platform is an error.
    auto r = release::read_manifest(c.manifest, current, "linux-x86_64");
    if (std::string(c.outcome) == "offer") {
      // Both conditions are asserted, since the lines below read through the result and through
      // the optional inside it.
      ASSERT_TRUE(r.ok() && r.value().has_value()) << c.name << (r.ok() ? "" : ": " + r.error().message);
      EXPECT_EQ(r.value()->url, "https://x.example/h.tar.gz") << c.name;
      EXPECT_EQ(r.value()->signature, "c2ln") << c.name;
    } else if (std::string(c.outcome) == "none") {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_FALSE(r.value().has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // `rfind` with position 0 can match only at the start of the text, so this checks that the
      // message begins with the expected words.
      EXPECT_EQ(r.error().message.rfind(c.outcome, 0), 0u) << c.name << ": " << r.error().message;
    }
  }
  // Ties this test to a build for 64-bit x86 Linux, the platform the archives and signatures in
  // this file name.
  EXPECT_EQ(release::this_platform(), "linux-x86_64");
}

// ---- what a signature was made for ------------------------------------------

TEST(UpdaterRelease, ASignatureCountsOnlyForTheVersionAndPlatformItNames) {
  struct Case {
    const char* name;
    std::string comment;
    const char* outcome;  // "ok" or the start of the error's text
  } cases[] = {
      {"as published", signed_for("0.7.0"), "ok"},
      {"fields apart by tabs", "timestamp:1\tfile:h.tar.gz\tversion:0.7.0\tplatform:linux-x86_64", "ok"},
      {"in another order, build metadata", "platform:linux-x86_64 version:v0.7.0+build.9", "ok"},
      {"another version", signed_for("0.6.5"), "a assinatura é da versão 0.6.5"},
      {"a pre-release of the version", signed_for("0.7.0-rc.1"), "a assinatura é da versão 0.7.0-rc.1"},
      {"another platform", signed_for("0.7.0", "darwin-aarch64"), "a assinatura é da plataforma darwin-aarch64"},
      {"a longer platform name", signed_for("0.7.0", "linux-x86_64-musl"), "a assinatura é da plataforma"},
      {"minisign's own comment", "timestamp:1765000000\tfile:h.tar.gz\thashed", "a assinatura não diz"},
      {"words, not fields", "harmonela 0.7.0 linux-x86_64", "a assinatura não diz"},
      {"no platform", "timestamp:1 version:0.7.0", "a assinatura não diz"},
      {"a key that only ends in version", "oldversion:0.7.0 platform:linux-x86_64", "a assinatura não diz"},
      {"version twice", signed_for("0.7.0") + " version:0.6.5", "a assinatura diz \"version\" mais de uma vez"},
      {"platform twice", signed_for("0.7.0") + " platform:linux-x86_64", "a assinatura diz \"platform\""},
      {"not a version", "version:sete platform:linux-x86_64", "a assinatura é da versão sete"},
      {"empty", "", "a assinatura não diz"},
  };
  for (const auto& c : cases) {
    // Versions are compared as versions, so "v0.7.0+build.9" counts as 0.7.0. The platform must
    // match in full: "linux-x86_64-musl" is refused although it begins with the right name. A
    // repeated field is refused even when both values agree, as in "platform twice".
    auto r = release::check_signed_for(c.comment, "0.7.0", "linux-x86_64");
    if (std::string(c.outcome) == "ok") {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message.rfind(c.outcome, 0), 0u) << c.name << ": " << r.error().message;
    }
  }
}

// ---- archives -------------------------------------------------------------------

TEST_F(UpdaterTest, ArchiveEntriesThatWouldLeaveTheDirectoryOrUndoAnEarlierOneAreRefusedByTheCheckAndTheUnpack) {
  struct Case {
    const char* name;
    std::vector<Entry> extra;  // after the release's own entries
  } cases[] = {
      {"absolute path", {{"/tmp/harmonela-escape", "x"}}},
      {"dot-dot segment", {{"../escape", "x"}}},
      {"dot-dot in the middle", {{"icons/../../escape", "x"}}},
      {"symlink to an absolute path", {{"escape", "", 'l', "/etc"}}},
      {"symlink up and out", {{"escape", "", 'l', "../outside"}}},
      {"symlink from a folder, up twice", {{"icons/escape", "", 'l', "../../outside"}}},
      {"symlink that climbs back after a name", {{"escape", "", 'l', "icons/../../outside"}}},
      {"hard link to a path outside", {{"escape", "", 'h', "../outside"}}},
      {"fifo", {{"pipe", "", 'p'}}},
      // What an earlier entry made is not undone or gone through.
      {"a name twice", {{"VERSION", "0.6.5\n"}}},
      {"the same name written differently", {{"./icons//32x32.png", "other"}}},
      {"a checked file replaced by a link", {{"harmonela_desktop", "", 'l', "icons/32x32.png"}}},
      {"a folder replaced by a file", {{"icons", "x"}}},
      {"the directory itself twice", {{".", "", 'd'}}},
      {"through a link made earlier", {{"up", "", 'l', "icons"}, {"up/48x48.png", "x"}}},
      {"through a link to the top", {{"icons/top", "", 'l', ".."}, {"icons/top/VERSION2", "x"}}},
      {"inside a file made earlier", {{"VERSION/x", "x"}}},
      {"hard link to a link", {{"current", "", 'l', "VERSION"}, {"again", "", 'h', "current"}}},
      {"hard link to a folder", {{"again", "", 'h', "icons"}}},
      {"hard link to nothing packed", {{"again", "", 'h', "missing"}}},
      {"hard link to a later entry", {{"again", "", 'h', "later"}, {"later", "x"}}},
  };
  for (const auto& c : cases) {
    // Each case adds its entries to a release that is valid by itself, so the refusal can come
    // only from the added ones.
    auto entries = release_entries("0.7.0");
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto archive = held(make_archive(entries));
    // The check reads the whole archive and writes nothing; its message is kept to compare with
    // the one from the unpack.
    auto inspected = bundle::inspect(archive->fd);
    EXPECT_FALSE(inspected.ok()) << c.name;
    // The target lies one level below a folder that holds nothing else. An entry such as
    // "../escape" that got through would appear as unpack/escape, where the listing below would
    // find it.
    fs::path dir = top_ / "unpack" / "app";
    fs::remove_all(top_ / "unpack");
    // The folder is made anew for each case, so what an earlier case unpacked cannot pass for the
    // result of this one.
    fs::create_directories(dir);
    auto unpacked = bundle::unpack(archive->fd, dir);
    ASSERT_FALSE(unpacked.ok()) << c.name;
    // The same refusal, from the check, before the entry is written.
    if (!inspected.ok()) EXPECT_EQ(unpacked.error().message, inspected.error().message) << c.name;
    for (const auto& p : fs::directory_iterator(top_ / "unpack"))
      EXPECT_EQ(p.path().filename(), "app") << c.name << " left " << p.path();
    // The release's own entries come first and are already on disk when the refusal comes. For "a
    // name twice" this also shows that the second VERSION, with 0.6.5, did not overwrite the
    // first.
    EXPECT_EQ(test::slurp(dir / "VERSION"), "0.7.0\n") << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/harmonela-escape"));

  // Links that stay inside are kept; a folder first implied by its content
  // may still be named.
  auto entries = release_entries("0.7.0");
  // A link's target counts from the folder of the link: "32x32.png" is icons/32x32.png.
  entries.push_back({"icons/current", "", 'l', "32x32.png"});
  // One step up from icons is still the top of the archive, so this stays inside; "../../outside"
  // from the same folder does not.
  entries.push_back({"icons/up", "", 'l', "../VERSION"});
  entries.push_back({"again", "", 'h', "VERSION"});
  // No entry has named the folder fonts yet, so the unpack has to make it for this file. The entry
  // that names it afterwards is accepted, unlike a folder named twice.
  entries.push_back({"fonts/a.txt", "a"});
  entries.push_back({"fonts", "", 'd'});
  const auto archive = held(make_archive(entries));
  auto inspected = bundle::inspect(archive->fd);
  ASSERT_TRUE(inspected.ok()) << inspected.error().message;
  // The check answers the version the archive holds, without the line break of its VERSION file.
  EXPECT_EQ(inspected.value(), "0.7.0");
  fs::path dir = top_ / "inside";
  fs::create_directories(dir);
  auto unpacked = bundle::unpack(archive->fd, dir);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message;
  // Read through the link, so this shows both that the link was made and that it points at the
  // unpacked file.
  EXPECT_EQ(test::slurp(dir / "icons/up"), "0.7.0\n");
  EXPECT_EQ(test::slurp(dir / "again"), "0.7.0\n");
  EXPECT_EQ(test::slurp(dir / "fonts/a.txt"), "a");

  // Only a gzip tar that names its version and holds the executable, both
  // as plain files.
  auto without = [](const char* name) {
    // A release without one of its entries. `name` has to be one of them, given without the "./",
    // because the result of the search is erased without a test.
    auto e = release_entries("0.7.0");
    e.erase(std::find_if(e.begin(), e.end(), [&](const Entry& x) { return x.path == std::string("./") + name; }));
    return e;
  };
  auto linked_executable = without("harmonela_desktop");
  // The name is present again, but as a link to a packed file, which is not enough for the
  // executable.
  linked_executable.push_back({"harmonela_desktop", "", 'l', "icons/32x32.png"});
  auto hard_linked_version = without("VERSION");
  hard_linked_version.push_back({"VERSION", "", 'h', "icons/32x32.png"});
  auto not_executable = without("harmonela_desktop");
  // The explicit 0644 replaces the 0755 that `make_archive` would give this name, so the missing
  // execute bit is the only difference from a good release.
  not_executable.push_back({"harmonela_desktop", "x", 'f', "", 0644});
  // The temporary returned by `held` lives to the end of the whole expression, so the descriptor
  // is still open while `inspect` reads it.
  EXPECT_FALSE(bundle::inspect(held(make_archive(release_entries("0.7.0"), false))->fd).ok());
  EXPECT_FALSE(bundle::inspect(held(make_archive(without("VERSION")))->fd).ok());
  EXPECT_FALSE(bundle::inspect(held(make_archive(without("harmonela_desktop")))->fd).ok());
  EXPECT_FALSE(bundle::inspect(held(make_archive(linked_executable))->fd).ok());
  EXPECT_FALSE(bundle::inspect(held(make_archive(hard_linked_version))->fd).ok());
  EXPECT_FALSE(bundle::inspect(held(make_archive(not_executable))->fd).ok());
}

TEST_F(UpdaterTest, ReplacingSwapsTheWholeDirectoryAndLeavesNoSibling) {
  const fs::path installed = top_ / "share/harmonela";
  put_file(installed / "VERSION", "0.6.0\n");
  put_file(installed / "harmonela_desktop", "old");
  // A file the new release lacks: it would survive if the new files were merely copied over the
  // old ones.
  put_file(installed / "only-in-0.6.0", "old");
  // The name starts like the working folders of an update, so the next `replace` has to clear it
  // away, while other-app beside it must stay.
  put_file(top_ / "share/.harmonela-update-abc123/half", "left by a crash");
  put_file(top_ / "share/other-app/keep", "not ours");
  // Sorted, because a directory is listed in no fixed order and the tests compare the whole list.
  auto siblings = [&] {
    std::vector<std::string> names;
    for (const auto& p : fs::directory_iterator(top_ / "share")) names.push_back(p.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };

  // The last argument is the version the caller believes it is installing; `replace` compares it
  // with the one the archive holds.
  auto replaced = bundle::replace(installed, held(make_archive(release_entries("0.7.0")))->fd, "0.7.0");
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(test::slurp(installed / "VERSION"), "0.7.0\n");
  EXPECT_FALSE(fs::exists(installed / "only-in-0.6.0"));
  // The lock file stays after the install, next to the new directory; the working folder and the
  // leftover from before are gone.
  EXPECT_EQ(siblings(), (std::vector<std::string>{bundle::kLockFile, "harmonela", "other-app"}));

  // A refused archive leaves the installed version as it was.
  auto refused = bundle::replace(installed, held(make_archive({{"VERSION", "0.8.0"}, {"../x", "x"}}))->fd, "0.8.0");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("a versão instalada continua como estava"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(test::slurp(installed / "VERSION"), "0.7.0\n");
  // So does an archive that holds another version than the one it is
  // installed as (the last look before the swap).
  auto other = bundle::replace(installed, held(make_archive(release_entries("0.8.1")))->fd, "0.8.0");
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message.find("traz a versão 0.8.1, não a 0.8.0"), std::string::npos) << other.error().message;
  EXPECT_EQ(test::slurp(installed / "VERSION"), "0.7.0\n");
  EXPECT_EQ(siblings(), (std::vector<std::string>{bundle::kLockFile, "harmonela", "other-app"}));

  // The same version, or an older one, once installed, is left alone.
  for (const char* version : {"0.7.0", "0.6.9"}) {
    // Success here means that this version or a newer one is in place, not that anything was
    // written: after asking for 0.6.9 the executable is still the one from 0.7.0. The version is
    // compared with what is on disk, so a late install of an older offer cannot take the copy
    // back.
    auto again = bundle::replace(installed, held(make_archive(release_entries(version)))->fd, version);
    EXPECT_TRUE(again.ok()) << version;
    EXPECT_EQ(test::slurp(installed / "harmonela_desktop"), "#!/bin/sh\necho 0.7.0\n") << version;
  }

  // An empty text means the folder can be replaced; otherwise the text is the reason. other-app
  // has no VERSION file, so it does not count as an installation.
  EXPECT_EQ(bundle::why_not_replaceable(installed), "");
  EXPECT_NE(bundle::why_not_replaceable(top_ / "share/other-app"), "");
}

// ---- the service --------------------------------------------------------------

struct Recorder final : Channel {
  // Locked because progress may be sent from another thread. The tests read `messages` without the
  // lock, which is sound only after the command that sends them has returned.
  void send(Json message) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
  }
  std::mutex mu;
  std::vector<Json> messages;
};

// Adds an installed 0.6.0, a release server on the loopback interface and the registered services.
// `publish` fills the server's routes, `call` runs a command on the test's own thread, and the
// updater fetches manifest and archive through the HTTP service from that server.
class UpdaterServiceTest : public UpdaterTest {
 protected:
  void SetUp() override {
    // Comes first, because the lines below need `top_` and `signer_`.
    UpdaterTest::SetUp();
    installed_ = top_ / "share/harmonela";
    put_file(installed_ / "VERSION", "0.6.0\n");
    put_file(installed_ / "harmonela_desktop", "0.6.0");
    ServiceContext ctx{test::app_dirs_under(top_), nullptr};
    AllowList allow;
    // Allows requests to this server's port and nothing else, so a wrong address in a manifest
    // cannot lead a test out to the network.
    ASSERT_TRUE(allow.add("http://127.0.0.1:" + std::to_string(server_.port) + "/*").ok());
    http_ = register_http_service(registry_, ctx, std::move(allow));
    // The running version, "0.6.0", is given here apart from the VERSION file on disk. The two
    // agree at the start, and a test that changes the folder does not change the version the check
    // compares with.
    auto updater = register_updater_service(registry_, http_,
                             UpdaterConfig{server_.url("/latest.json"), signer_->pubkey_setting(), "0.6.0",
                                           "linux-x86_64", installed_, [this](const std::string& line) {
                                             // The log arrives through `mu_`, which is not
                                             // recursive, so a test must not hold `mu_` while it
                                             // runs an updater command.
                                             std::lock_guard lock(mu_);
                                             log_.push_back(line);
                                           }});
    // Gives the tests "resources.close", which releases the ids that the updater hands out.
    register_resources_service(registry_, updater);
  }
  void TearDown() override {
    // The services stop before the directories they were given are removed.
    http_->shutdown();
    UpdaterTest::TearDown();
  }

  void serve(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    // Replaces an earlier answer for the same path, so a test can publish several releases in a
    // row.
    routes_[path] = {status, body};
  }
  // Publishes `archive` signed (or with `signature` as given) as `version`.
  void publish(const std::string& version, const Bytes& archive, std::string signature = "") {
    // An empty signature means "sign it now, for this version"; the tests of refusals pass their
    // own text.
    if (signature.empty()) signature = signer_->sign(archive, false, signed_for(version));
    serve("/h.tar.gz", 200, std::string(archive.begin(), archive.end()));
    // The manifest's field holds the Base64 of the whole signature file, comments included, so the
    // Base64 line inside that file ends up encoded twice.
    serve("/latest.json", 200,
          R"({"version":")" + version + R"(","notes":"Correções","pub_date":"2026-12-10T12:00:00Z",)"
          R"("platforms":{"linux-x86_64":{"url":")" + server_.url("/h.tar.gz") + R"(","signature":")" +
              base64(signature) + R"("}}})");
  }
  Result<Json> call(const std::string& command, Json args, ChannelPtr channel = nullptr) {
    return test::run_command(registry_, command, std::move(args), std::move(channel));
  }
  // Checks, expecting an offer, and downloads it with its progress recorded:
  // the offer and the download's answer.
  std::pair<Json, Result<Json>> check_and_download(const std::shared_ptr<Recorder>& progress) {
    // A function that returns a value cannot use ASSERT. If the check fails, the failure is
    // recorded and the download runs with a null id, so the caller still gets an answer to look
    // at.
    auto offer = call("updater.check", Json::object());
    EXPECT_TRUE(offer.ok() && offer.value().is_object());
    Json update = offer.ok() ? offer.value() : Json::object();
    return {update, call("updater.download", {{"rid", update["rid"]}}, progress)};
  }
  // Whether a check offers `version` now (the installed copy still counts
  // as one that updates can replace).
  bool offers(const std::string& version) {
    // Publishes over whatever the server offered before, so a test calls this when it no longer
    // needs the earlier release.
    publish(version, make_archive(release_entries(version)));
    auto offer = call("updater.check", Json::object());
    return offer.ok() && offer.value().is_object() && offer.value()["version"] == version;
  }
  std::vector<std::string> siblings() {
    std::vector<std::string> names;
    for (const auto& p : fs::directory_iterator(installed_.parent_path())) names.push_back(p.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path installed_;
  CommandRegistry registry_;
  // Kept so that `TearDown` can shut the service down.
  std::shared_ptr<HttpService> http_;
  // Guards `log_`, `routes_` and `big_file_`, which the server's handler and the updater's log
  // callback use beside the test itself.
  std::mutex mu_;
  std::vector<std::string> log_;
  // Path to status and body; status -1 marks a body that is the complete raw answer.
  std::map<std::string, std::pair<int, std::string>> routes_;
  fs::path big_file_;  // served as "/big.tar.gz", read as it is sent
  // Declared last on purpose: its handler uses `mu_`, `routes_` and `big_file_`, and members are
  // built in order of declaration and destroyed in reverse, so these exist as long as the server
  // does.
  test::ScriptServer server_{[this](const test::Received& r, int fd) {
    // A path no test has set is answered with 404.
    std::pair<int, std::string> route{404, "{}"};
    fs::path big;
    {
      std::lock_guard lock(mu_);
      // The route is copied under the lock and sent after it is released, so a slow transfer does
      // not hold up the test or the log.
      if (auto it = routes_.find(r.target); it != routes_.end()) route = it->second;
      big = big_file_;
    }
    if (r.target == "/big.tar.gz") {
      std::ifstream in(big, std::ios::binary);
      // The length comes from the file itself, and the body follows in pieces of 1 MiB, so a large
      // archive is not loaded whole.
      test::write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(fs::file_size(big)) + "\r\n\r\n");
      std::string piece(1 << 20, '\0');
      // The read of the last, shorter piece fails but still reports its bytes in `gcount`, so that
      // piece is sent too. For 2.5 MiB the loop sends 1, 1 and 0.5. A failed write, as when the
      // client hangs up, ends the answer.
      while (in.read(piece.data(), piece.size()) || in.gcount() > 0)
        if (!test::write_all(fd, std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) return;
      return;
    }
    // Status -1: the route's text is the whole answer, head included.
    test::write_all(fd, route.first == -1    ? route.second
                        : route.first == 204 ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                                             : test::response(route.first, "X", route.second));
  }};
};

TEST_F(UpdaterServiceTest, CheckAsksForJsonAndTellsNoneFailureAndOffer) {
  // 204 is the server's way to say there is no update: the command succeeds with null, which is
  // different from a failure.
  serve("/latest.json", 204, "");
  auto none = call("updater.check", Json::object());
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none.value().is_null());
  EXPECT_EQ(server_.received().back().headers["accept"], "application/json");

  // The body would be read as version 9.0.0, so these cases show that the status is judged before
  // the content.
  for (int status : {404, 500, 301}) {
    serve("/latest.json", status, R"({"version":"9.0.0"})");
    auto failed = call("updater.check", Json::object());
    ASSERT_FALSE(failed.ok()) << status;
    EXPECT_EQ(failed.error().message, "Could not fetch a valid release JSON from the remote");
  }

  publish("v0.7.0", make_archive(release_entries("0.7.0")));
  auto offer = call("updater.check", Json::object());
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  EXPECT_EQ(offer.value()["currentVersion"], "0.6.0");
  // The version comes back as the manifest wrote it, "v" included, although the archive says
  // 0.7.0.
  EXPECT_EQ(offer.value()["version"], "v0.7.0");
  // The answer renames two fields: "pub_date" becomes "date", and "notes" becomes "body".
  EXPECT_EQ(offer.value()["date"], "2026-12-10T12:00:00Z");
  EXPECT_EQ(offer.value()["body"], "Correções");
  // The whole manifest, as received.
  EXPECT_EQ(offer.value()["rawJson"]["platforms"]["linux-x86_64"]["url"], server_.url("/h.tar.gz"));
  // This id is what the download, the install and the close are called with.
  EXPECT_TRUE(offer.value()["rid"].is_number_integer());
}

TEST_F(UpdaterServiceTest, DownloadReportsProgressVerifiesAndInstallSwapsTheDirectory) {
  // Both signature forms: the prehashed one checked as the archive arrives,
  // the whole-file one from the file once it is in.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "whole-file signature" : "prehashed signature");
    // The round before left 0.7.0 and a lock file. Without this reset the second install would
    // find its version in place and write nothing, and the listing before the install would show
    // the lock.
    fs::remove_all(installed_);
    fs::remove(installed_.parent_path() / bundle::kLockFile);
    put_file(installed_ / "VERSION", "0.6.0\n");
    put_file(installed_ / "harmonela_desktop", "0.6.0");
    const Bytes archive = make_archive(release_entries("0.7.0"));
    publish("0.7.0", archive, signer_->sign(archive, legacy, signed_for("0.7.0")));
    auto progress = std::make_shared<Recorder>();
    auto [offer, bytes] = check_and_download(progress);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    // The last request is the one for the archive; it asks for bytes where the check asked for
    // JSON.
    EXPECT_EQ(server_.received().back().headers["accept"], "application/octet-stream");

    // At least one of each: started, a piece, finished.
    ASSERT_GE(progress->messages.size(), 3u);
    EXPECT_EQ(progress->messages.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
    EXPECT_EQ(progress->messages.back(), (Json{{"event", "Finished"}}));
    std::size_t received = 0;
    // Skips the first and the last message, which are compared above. The lengths are those of
    // single pieces, not running totals, so their sum has to be the size of the archive.
    for (std::size_t i = 1; i + 1 < progress->messages.size(); ++i) {
      EXPECT_EQ(progress->messages[i]["event"], "Progress");
      received += progress->messages[i]["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(received, archive.size());

    // Nothing changes on disk before install, and the downloaded archive
    // has no name beside the installed directory.
    EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.6.0\n");
    // No lock file either: the lock is first made by the install.
    EXPECT_EQ(siblings(), (std::vector<std::string>{"harmonela"}));
    // The install takes two ids, the offer's and the one the download answered for the bytes it
    // holds.
    auto installed = call("updater.install", {{"rid", offer["rid"]}, {"bytesRid", bytes.value()}});
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.7.0\n");
    EXPECT_EQ(test::slurp(installed_ / "harmonela_desktop"), "#!/bin/sh\necho 0.7.0\n");
    // Installed: both resources are spent.
    for (const Json& rid : {offer["rid"], bytes.value()}) {
      // Closing an id a second time is an error, so this shows that the install has already
      // released both.
      auto closed = call("resources.close", {{"rid", rid}});
      ASSERT_FALSE(closed.ok());
      EXPECT_EQ(closed.error().message, "unknown resource id: " + rid.dump());
    }
  }
}

TEST_F(UpdaterServiceTest, UnprovenOrReplayedArchivesFailTheDownloadAndCannotBeInstalled) {
  const Bytes good = make_archive(release_entries("0.7.0"));
  Bytes flipped = good;
  // 30 bytes from the end lies before the 8-byte gzip trailer, inside the compressed data.
  flipped[flipped.size() - 30] ^= 0x40;
  Signer stranger(top_ / "stranger");
  const Bytes older = make_archive(release_entries("0.6.5"));  // validly signed, older
  struct Case {
    const char* name;
    Bytes archive;
    std::string signature;
    // Part of the expected message. "traz a versão 0.6.5" is for an archive whose signature is in
    // order but whose own VERSION disagrees with the offer, so a good signature alone is not
    // enough.
    const char* error;
    bool downloaded;  // whether the signature could only be judged with the archive in
  } cases[] = {
      {"tampered archive", flipped, signer_->sign(good, false, signed_for("0.7.0")), "assinatura da atualização inválida", true},
      {"tampered archive, whole-file form", flipped, signer_->sign(good, true, signed_for("0.7.0")), "não confere", true},
      {"another key", good, stranger.sign(good, false, signed_for("0.7.0")), "outra chave", false},
      {"truncated signature", good, signer_->sign(good).substr(0, 60), "malformada", false},
      {"older archive, signed as such, offered as 0.7.0", older, signer_->sign(older, false, signed_for("0.6.5")),
       "a assinatura é da versão 0.6.5, não da 0.7.0", false},
      {"signed for another platform", good, signer_->sign(good, false, signed_for("0.7.0", "darwin-aarch64")),
       "a assinatura é da plataforma darwin-aarch64", false},
      {"signed without saying for what", good, signer_->sign(good), "a assinatura não diz", false},
      {"older archive signed as 0.7.0", older, signer_->sign(older, false, signed_for("0.7.0")), "traz a versão 0.6.5", true},
  };
  for (const auto& c : cases) {
    publish("0.7.0", c.archive, c.signature);
    auto progress = std::make_shared<Recorder>();
    auto [offer, bytes] = check_and_download(progress);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.name << ": " << bytes.error().message;
    // A wrong key, a malformed signature or a comment for another version or platform shows in the
    // signature text, before anything is fetched. A changed byte or a wrong VERSION inside shows
    // only with the archive at hand. "Finished" therefore means that the bytes have arrived, not
    // that they were accepted.
    if (c.downloaded) {
      EXPECT_EQ(progress->messages.back(), (Json{{"event", "Finished"}})) << c.name;
    } else {
      EXPECT_TRUE(progress->messages.empty()) << c.name;  // refused before anything was fetched
    }
    // No id was handed out for the bytes: the next id after the offer is not one.
    auto install = call("updater.install", {{"rid", offer["rid"]}, {"bytesRid", offer["rid"].get<int>() + 1}});
    // The id is made up, and the install has to refuse it and leave the installed version as it
    // was.
    EXPECT_FALSE(install.ok()) << c.name;
    EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.6.0\n") << c.name;
    // The member dismisses the offer: it is released.
    EXPECT_TRUE(call("resources.close", {{"rid", offer["rid"]}}).ok()) << c.name;
    // After the close the same id no longer stands for an offer, so it cannot start another
    // download.
    EXPECT_FALSE(call("updater.download", {{"rid", offer["rid"]}}).ok()) << c.name;
  }
  // The absence of the lock file shows that none of these attempts got as far as replacing the
  // directory.
  EXPECT_EQ(siblings(), (std::vector<std::string>{"harmonela"}));
}

TEST_F(UpdaterServiceTest, ArchivesOverTheirLimitAreRefusedAtOnceWhenAnnouncedAndElseWhenTheyPassIt) {
  const Bytes archive = make_archive(release_entries("0.7.0"));
  struct Case {
    const char* name;
    bool legacy;
    // 536870913 is 512 MiB plus one byte and 8388609 is 8 MiB plus one byte, so the announced
    // sizes are the smallest ones over each limit.
    std::string head_length;        // the Content-Length announced, or none
    // For the announced cases just 64 KiB, far below the limit, so the refusal can come only from
    // the header. The unannounced case sends 8 MiB and 4096 bytes, enough to pass the limit on the
    // way.
    std::size_t sent;               // body bytes the server sends
    const char* error;
  } cases[] = {
      {"announced over the cap", false, "536870913", 64 << 10, "maior que 512 MiB"},
      {"whole-file form, announced over its limit", true, "8388609", 64 << 10,
       "maior que 8 MiB (o limite da assinatura de arquivo inteiro)"},
      {"whole-file form, unannounced and past its limit", true, "", (8u << 20) + 4096, "maior que 8 MiB"},
  };
  for (const auto& c : cases) {
    // The archive is a proper one with a matching signature; what the server sends in its place is
    // set below.
    publish("0.7.0", archive, signer_->sign(archive, c.legacy, signed_for("0.7.0")));
    std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (!c.head_length.empty()) head += "Content-Length: " + c.head_length + "\r\n";
    // Status -1 sends this text as it stands, which lets the announced length disagree with the
    // body.
    serve("/h.tar.gz", -1, head + "\r\n" + std::string(c.sent, 'x'));
    auto progress = std::make_shared<Recorder>();
    auto [offer, bytes] = check_and_download(progress);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.name << ": " << bytes.error().message;
    // An announced size is refused before the first progress message. Without one the download has
    // to start, so its messages are not checked.
    if (!c.head_length.empty()) EXPECT_TRUE(progress->messages.empty()) << c.name;
    EXPECT_EQ(siblings(), (std::vector<std::string>{"harmonela"})) << c.name;
  }
}

// A blocked flock on `file` shows in /proc/locks as "->" with its inode.
bool someone_waits_for(const fs::path& file) {
  struct stat st{};
  // Without the file there is no inode to look for, so the answer is no, at once.
  if (::stat(file.c_str(), &st) != 0) return false;
  // The table shows the file as device numbers and inode joined by colons, then a space. With both
  // ends in the search, inode 12 does not match 112 or 120.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  // Looks every 10 ms, up to 1000 times, so it gives up after about 10 seconds.
  for (int i = 0; i < 1000; ++i) {
    std::istringstream locks(test::slurp("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(UpdaterServiceTest, TwoInstallsAtOnceTakeTurnsAndLeaveOneCompleteVersion) {
  // Two windows (or two calls) install the same offer: the second waits for
  // the first from its clean-up on, then finds the version in place.
  const auto first_archive = held(make_archive(release_entries("0.7.0")));
  const auto second_archive = held(make_archive(release_entries("0.7.0")));
  std::thread second;
  // Written by the second thread and read only after it has been joined, so it needs no lock.
  std::optional<Result<void>> second_done;
  bool waited = false;
  auto first = bundle::replace(installed_, first_archive->fd, "0.7.0", [&](const std::string& path) {
    // The callback gets the entry's path without the "./" it has in the archive. The second test
    // keeps a repeated call from starting another thread over a running one.
    if (path != "harmonela_desktop" || second.joinable()) return;
    second = std::thread([&] { second_done = bundle::replace(installed_, second_archive->fd, "0.7.0"); });
    // Holds the first install inside its unpack until the second is seen waiting for the lock, so
    // the overlap does not depend on timing.
    waited = someone_waits_for(installed_.parent_path() / bundle::kLockFile);
  });
  // Joined here and not in the callback: the second cannot go on until the first has finished and
  // let go of the lock, so waiting for it in there would not end.
  second.join();
  EXPECT_TRUE(waited) << "the second install did not wait for the first";
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The second install succeeds without replacing anything, because once it has the lock it finds
  // 0.7.0 in place.
  ASSERT_TRUE(second_done && second_done->ok()) << second_done->error().message;
  EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.7.0\n");
  EXPECT_EQ(test::slurp(installed_ / "harmonela_desktop"), "#!/bin/sh\necho 0.7.0\n");
  EXPECT_EQ(test::slurp(installed_ / "icons/32x32.png"), "png 0.7.0");
  EXPECT_EQ(siblings(), (std::vector<std::string>{bundle::kLockFile, "harmonela"}));
  EXPECT_TRUE(offers("0.8.0"));
}

TEST_F(UpdaterServiceTest, AWorkingFolderRemovedMidUnpackIsNeverSwappedIn) {
  // Another program clears the update folders while this install unpacks:
  // what is left (the entries written after, in a folder made anew, or
  // nothing) must not replace the installed version.
  for (const char* removed_after : {"harmonela_desktop", "icons/32x32.png"}) {
    SCOPED_TRACE(std::string("removed after ") + removed_after);
    const auto archive = held(make_archive(release_entries("0.7.0")));
    auto replaced = bundle::replace(installed_, archive->fd, "0.7.0", [&](const std::string& path) {
      if (path != removed_after) return;
      for (const auto& p : fs::directory_iterator(installed_.parent_path()))
        if (p.path().filename().native().rfind(".harmonela-update-", 0) == 0) fs::remove_all(p.path());
    });
    ASSERT_FALSE(replaced.ok());
    // The message is compared whole, including the part in brackets that tells the member the
    // installed version is untouched.
    EXPECT_EQ(replaced.error().message,
              "a pasta da nova versão foi removida ou trocada durante a instalação (a versão instalada continua como estava)");
    EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.6.0\n");
    EXPECT_EQ(test::slurp(installed_ / "harmonela_desktop"), "0.6.0");
    EXPECT_EQ(siblings(), (std::vector<std::string>{bundle::kLockFile, "harmonela"}));
    // The installed copy must still count as one that can be updated, so the same release is
    // offered again.
    EXPECT_TRUE(offers("0.7.0"));
  }
}

// Runs `body` in a child process with a file system of `bytes` mounted at
// `where` (a mount namespace of its own, entered as an unprivileged user
// when needed) and answers what it wrote, or nothing when the system allows
// no such namespace.
std::optional<std::string> with_small_disk(const fs::path& where, std::size_t bytes,
                                           const std::function<std::string()>& body) {
  // The pipe brings the child's answer back. The work runs in a child because entering a namespace
  // changes the process that does it, and the test process must keep its own.
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  // Read before the new user namespace is entered: until the ids are mapped, the process no longer
  // sees its real ones there.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Writes the text, going on after short writes, and ends the child. The code below counts on
    // this function not returning. `_exit` also skips destructors and the test framework, so the
    // child cannot remove the parent's files.
    auto say = [&](const std::string& text) {
      for (std::string_view left = text; !left.empty();) {
        ssize_t n = ::write(out[1], left.data(), left.size());
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::_exit(0);
    };
    // A privileged process gets the mount namespace directly; otherwise a user namespace is asked
    // for with it, in which the child may mount.
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("SKIP");
      // The kernel lets an unprivileged process write its group map only after setgroups has been
      // denied, so this line has to come before the one for gid_map.
      std::ofstream("/proc/self/setgroups") << "deny";
      // Reads as "id 0 inside is `uid` outside, for one id". Each stream is a temporary that sends
      // its text in one go at the end of the statement, which matters because these maps can be
      // written once.
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Makes the mounts private first, so that the small disk does not appear outside this
    // namespace. For 256 KiB the option reads "size=262144".
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0)
      say("SKIP");
    say(body());
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reads until the end of the pipe, which comes because the parent has closed its own writing end
  // and the child ends. Reading comes before waiting: a child with more text than the pipe holds
  // could not finish otherwise.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text == "SKIP") return std::nullopt;
  // A child ended by a signal may have written half an answer or none. The added line makes the
  // caller's comparison fail and show why.
  if (!WIFEXITED(status)) text += "\nthe child ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

TEST_F(UpdaterServiceTest, UnpackingOutOfDiskSpaceKeepsTheInstalledVersionAndSaysWhy) {
  // A new version larger than the space left: 1 MiB of varied bytes, on a
  // disk of 256 KiB.
  std::string big(1 << 20, '\0');
  // A fixed start gives the same bytes in each run. It must not be zero, since shifts and XORs
  // turn zero into zero again.
  std::uint32_t x = 2463534242u;
  for (char& c : big) {
    // Bytes from this generator hardly compress, so the content stays far larger than the disk
    // whatever the gzip level.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  auto entries = release_entries("0.7.0");
  entries.push_back({"icons/128x128.png", big});
  // The archive lives in memory and is opened before the fork, so the child inherits the
  // descriptor and the archive takes no room on the small disk.
  const auto archive = held(make_archive(entries));
  const fs::path disk = top_ / "small";
  fs::create_directories(disk);
  // The tmpfs is mounted over this empty folder and exists for the child alone, so the result has
  // to come back as text.
  auto seen = with_small_disk(disk, 256 << 10, [&] {
    const fs::path installed = disk / "harmonela";
    put_file(installed / "VERSION", "0.6.0\n");
    put_file(installed / "harmonela_desktop", "0.6.0");
    auto replaced = bundle::replace(installed, archive->fd, "0.7.0");
    // The report starts with the outcome on one line, followed by VERSION, which brings its own
    // line break, and one line for each name on the disk. The parent takes it apart in that order.
    std::string report = replaced.ok() ? "installed" : replaced.error().message;
    report += "\n" + test::slurp(installed / "VERSION");
    for (const auto& p : fs::directory_iterator(disk)) report += p.path().filename().string() + "\n";
    return report;
  });
  if (!seen) GTEST_SKIP() << "no mount namespace on this system";
  std::istringstream lines(*seen);
  std::string error, version;
  std::getline(lines, error);
  std::getline(lines, version);
  EXPECT_EQ(error, "falta espaço em disco para desempacotar a nova versão (a versão instalada continua como estava)");
  EXPECT_EQ(version, "0.6.0");
  std::vector<std::string> names;
  // Everything after the first two lines is a name, so a folder left behind, or the line about a
  // signal, would show up in the comparison.
  for (std::string name; std::getline(lines, name);) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{bundle::kLockFile, "harmonela"}));  // the half-made folder is gone
}

TEST_F(UpdaterServiceTest, ACopyThatCannotBeReplacedIsOfferedNothingAndSaysWhy) {
  // The tests' folder is writable (by root too): only what is in it says no.
  const std::string packaged = "a pasta " + installed_.string() +
                               " é do pacote harmonela-desktop do sistema: ela é atualizada pelo gerenciador de pacotes";
  struct Case {
    const char* what;
    // Changes a freshly laid out 0.6.0 into the situation the case is about.
    std::function<void()> lay_out;
    std::string why;
  };
  // The mark counts by being there: an empty file and a link that leads nowhere both make the copy
  // the package's, with "(sem nome)" where the name would be.
  const std::vector<Case> cases = {
      {"a build folder, not an installed copy", [&] { fs::remove(installed_ / "VERSION"); },
       "a pasta " + installed_.string() + " não é uma instalação (sem VERSION)"},
      {"installed by the system's package", [&] { put_file(installed_ / bundle::kPackageMark, "harmonela-desktop\n"); },
       packaged},
      {"a mark with more than the package's name", [&] {
         // The expected name shows what survives: the first line only, and of it letters, digits
         // and hyphens. From "harmonela-desktop", an escape character and "[2J; rm -rf /" remains
         // "harmonela-desktop2Jrm-rf", so the file's content cannot put control characters into
         // the log.
         put_file(installed_ / bundle::kPackageMark, "harmonela-desktop\x1b[2J; rm -rf /\nsecond line\n");
       },
       "a pasta " + installed_.string() +
           " é do pacote harmonela-desktop2Jrm-rf do sistema: ela é atualizada pelo gerenciador de pacotes"},
      {"an empty mark", [&] { put_file(installed_ / bundle::kPackageMark, ""); },
       "a pasta " + installed_.string() + " é do pacote (sem nome) do sistema: ela é atualizada pelo gerenciador de pacotes"},
      {"a mark that is a dangling link", [&] { fs::create_symlink("/nowhere", installed_ / bundle::kPackageMark); },
       "a pasta " + installed_.string() + " é do pacote (sem nome) do sistema: ela é atualizada pelo gerenciador de pacotes"},
  };
  // A newer and correctly signed release is on offer the whole time, so a null answer can come
  // only from the state of the copy.
  publish("0.7.0", make_archive(release_entries("0.7.0")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a clean 0.6.0, because the one before removed or added files.
    fs::remove_all(installed_);
    put_file(installed_ / "VERSION", "0.6.0\n");
    put_file(installed_ / "harmonela_desktop", "0.6.0");
    c.lay_out();
    // Taken just before the check, to compare afterwards and see that no connection was opened.
    const int connections = server_.connections.load();
    auto r = call("updater.check", Json::object());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r.value().is_null());
    EXPECT_EQ(server_.connections.load(), connections);  // not even the manifest is asked for
    // Locked after the command has returned: the log callback takes the same mutex, and holding it
    // during the call would block.
    std::lock_guard lock(mu_);
    ASSERT_FALSE(log_.empty());
    EXPECT_EQ(log_.back(), "[updater] nenhuma atualização oferecida: " + c.why);
  }

  // A copy that became the package's after its update was downloaded (the
  // package installed over it meanwhile) is not replaced either.
  fs::remove_all(installed_);
  put_file(installed_ / "VERSION", "0.6.0\n");
  put_file(installed_ / "harmonela_desktop", "0.6.0");
  auto [offer, bytes] = check_and_download(std::make_shared<Recorder>());
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  // Placed between download and install, so the install has to look at the folder again and not
  // rely on what the check found.
  put_file(installed_ / bundle::kPackageMark, "harmonela-desktop\n");
  auto installed = call("updater.install", {{"rid", offer["rid"]}, {"bytesRid", bytes.value()}});
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message, "não é possível instalar a atualização: " + packaged);
  EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.6.0\n");
}


// ---- memory of a download ----------------------------------------------------
//
// A download of any size holds only a few pieces of the archive in memory:
// the figure is the peak resident size of a fresh process while it downloads
// and checks, over what it held before, for an archive of a few bytes (the
// floor) and of HARMONELA_UPDATE_MEMORY_MIB mebibytes (comma-separated;
// scripts/bench-update asks for sizes up to the cap). Nothing is timed.

constexpr std::size_t kDownloadMemoryTarget = 32u << 20;

// The size in bytes of a "Vm…" line of /proc/self/status.
std::size_t vm(const char* field) {
  // A line reads like "VmRSS:     1234 kB". The number after the field's name is taken, `stoul`
  // skipping the blanks and stopping at the unit, and multiplied by 1024: 1234 gives 1263616
  // bytes. A field that is not there gives 0.
  std::istringstream status(test::slurp("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field) + 1)) * 1024;
  return 0;
}

// The child's side: told by the environment where the manifest is, which key
// signs, where the installation is and where to write what it saw.
TEST(UpdaterMemory, ChildDownload) {
  // Without the variable this is an ordinary run of the suite, where the test has nothing to do
  // and skips itself.
  const char* told = std::getenv("HARMONELA_TEST_UPDATE_CHILD");
  if (!told) GTEST_SKIP() << "run by UpdaterServiceTest.ADownloadAndItsChecksHoldLittleMemoryWhateverTheArchiveSize";
  std::istringstream lines(told);
  std::string origin, pubkey, installed, report;
  // The order of these four lines is the one in which the parent joins them.
  std::getline(lines, origin), std::getline(lines, pubkey), std::getline(lines, installed), std::getline(lines, report);
  CommandRegistry registry;
  ServiceContext ctx{test::app_dirs_under(fs::path(installed).parent_path()), nullptr};
  AllowList allow;
  ASSERT_TRUE(allow.add(origin + "/*").ok());
  auto http = register_http_service(registry, ctx, std::move(allow));
  register_updater_service(registry, http,
                           UpdaterConfig{origin + "/latest.json", pubkey, "0.6.0", "linux-x86_64", installed, {}});
  auto offer = test::run_command(registry, "updater.check", Json::object());
  ASSERT_TRUE(offer.ok() && offer.value().is_object());
  // Measured after the check, so what the first request loads and allocates belongs to the base
  // and not to the download.
  const std::size_t before = vm("VmRSS:");
  // Writing 5 here sets the recorded peak back to the present size. Without it an earlier peak
  // from the start of the process could hide the download's own. The temporary stream is closed,
  // and so written out, before the download begins.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  auto bytes = test::run_command(registry, "updater.download", {{"rid", offer.value()["rid"]}});
  const std::size_t peak = vm("VmHWM:");
  // The outcome goes on the first line and the growth in bytes on the second. Taking the smaller
  // value keeps the unsigned difference from wrapping: a peak of 30 with 32 before gives 0.
  std::ofstream(report) << (bytes.ok() ? "ok" : bytes.error().message) << "\n" << (peak - std::min(peak, before));
  http->shutdown();
}

TEST_F(UpdaterServiceTest, ADownloadAndItsChecksHoldLittleMemoryWhateverTheArchiveSize) {
  // Size 0 comes first, so the first round measures the floor that the later figures are printed
  // beside.
  std::vector<std::size_t> sizes{0};
  std::istringstream asked(std::getenv("HARMONELA_UPDATE_MEMORY_MIB") ? std::getenv("HARMONELA_UPDATE_MEMORY_MIB") : "40");
  // Without the variable the sizes are 0 and 40; "40,200" would give 0, 40 and 200. Text that is
  // not a number makes `stoul` throw.
  for (std::string mib; std::getline(asked, mib, ',');) sizes.push_back(std::stoul(mib));
  std::optional<std::size_t> floor;
  for (std::size_t mib : sizes) {
    // The release with an icon of `mib` MiB of varied bytes, stored without
    // compression so the archive is as large.
    const fs::path file = top_ / "big.tar.gz";
    {
      // Written straight to a file and not through `make_archive`, which would hold the whole
      // archive in memory.
      archive* a = archive_write_new();
      archive_write_add_filter_gzip(a);
      // Level 0 stores the data without compressing it, so the archive is slightly larger than its
      // content.
      archive_write_set_filter_option(a, "gzip", "compression-level", "0");
      archive_write_set_format_pax_restricted(a);
      ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
      // Adds one file in pieces of up to 1 MiB, each filled by `fill`. The size is announced in
      // the header, so the pieces together have to come to exactly that.
      auto add = [&](const std::string& path, std::size_t size, const std::function<void(std::string&)>& fill) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a, e);
        std::string piece;
        // 40 MiB takes 40 rounds; size 0 takes none and leaves an empty file. `fill` may replace
        // the piece, as the two small files do, and the count then goes on by its new length:
        // "0.7.0\n" is 6 bytes, the size given for it.
        for (std::size_t done = 0; done < size; done += piece.size()) {
          piece.assign(std::min<std::size_t>(size - done, 1 << 20), '\0');
          fill(piece);
          archive_write_data(a, piece.data(), piece.size());
        }
        archive_entry_free(e);
      };
      add("VERSION", 6, [](std::string& s) { s = "0.7.0\n"; });
      add("harmonela_desktop", 4, [](std::string& s) { s = "exec"; });
      // Kept outside the callback so the sequence runs on from piece to piece and does not repeat
      // in each MiB.
      std::uint32_t x = 2463534242u;
      add("icons/128x128.png", mib << 20, [&](std::string& s) {
        for (char& c : s) x ^= x << 13, x ^= x >> 17, x ^= x << 5, c = static_cast<char>(x);
      });
      // The file is complete only after this, and the signature below is made over the finished
      // file.
      archive_write_close(a);
      archive_write_free(a);
    }
    // Signs the file where it lies, so the archive does not pass through this process's memory.
    const std::string signature = signer_->sign_file(file, false, signed_for("0.7.0"));
    {
      std::lock_guard lock(mu_);
      big_file_ = file;
    }
    // Written here and not by `publish`, which takes the archive as bytes in memory; the server
    // streams this one from `big_file_`.
    serve("/latest.json", 200,
          R"({"version":"0.7.0","platforms":{"linux-x86_64":{"url":")" + server_.url("/big.tar.gz") +
              R"(","signature":")" + base64(signature) + R"("}}})");

    const fs::path report = top_ / "report";
    // Four lines in the order `ChildDownload` reads them. The key setting is Base64 without line
    // breaks, so it stays on one line.
    const std::string told = "http://127.0.0.1:" + std::to_string(server_.port) + "\n" + signer_->pubkey_setting() +
                             "\n" + installed_.string() + "\n" + report.string();
    std::vector<std::string> env_text{"HARMONELA_TEST_UPDATE_CHILD=" + told};
    // Passes the rest of the environment on and leaves out an older value of the same variable, so
    // the child sees this one.
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("HARMONELA_TEST_UPDATE_CHILD=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> env;
    // The pointers are taken once the list of strings is complete, because adding to it could move
    // the strings; the closing null is what `posix_spawn` expects.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // Starts this same program again, limited to the one test that does the download.
    std::string self = fs::read_symlink("/proc/self/exe"), filter = "--gtest_filter=UpdaterMemory.ChildDownload";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Sends the child's standard output to /dev/null, so its test report does not mix with this
    // one; its error output stays visible.
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t child;
    // A newly started program and not a fork, so the memory this process holds does not count in
    // the child's figures.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &quiet, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Asserted, since the report below is worth reading only if the child's test ended well.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed; size " << mib << " MiB";

    std::istringstream seen(test::slurp(report));
    std::string outcome;
    std::size_t growth = 0;
    std::getline(seen, outcome);
    seen >> growth;
    // A download that was refused would use little memory as well, so the figure counts only when
    // the outcome is "ok".
    ASSERT_EQ(outcome, "ok") << mib << " MiB";
    if (!floor) floor = growth;
    std::printf("[ figure ] update download of %zu MiB: peak %.1f MiB over the process's own (floor %.1f MiB, target %zu MiB)\n",
                mib, growth / 1048576.0, *floor / 1048576.0, kDownloadMemoryTarget >> 20);
    // The limit, 32 MiB, is the same for every size, so an implementation that kept a 40 MiB
    // archive in memory would fail. The floor is printed but not compared.
    EXPECT_LT(growth, kDownloadMemoryTarget) << mib << " MiB";
    // Frees the space before the next size is written.
    fs::remove(file);
  }
}

}  // namespace
}  // namespace harmonela
