// The updater against the minisign tool (an independent signer) and a
// release server on the loopback interface: signature forms and refusals,
// the manifest and version rules, archive entries that would escape the
// installed directory, and the whole check → download → install road.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "script_server.hpp"
#include "service_call.hpp"
#include "services/http/http_service.hpp"
#include "services/updater/bundle.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/release.hpp"
#include "services/updater/updater_service.hpp"

namespace harmonela {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The parent folders are made first because an ofstream does not create them, and the temporary
// stream is closed at the end of its statement, so the content is on disk for the next step. An
// existing file is overwritten.
void put_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Standard alphabet with padding: three bytes become four characters of six bits each. "not" is
// 0x6E6F74, which splits into 27, 38, 61 and 52 and gives "bm90".
std::string base64(const std::string& s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size, because size - 2 would wrap round for strings shorter than two bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be negative
    // and spoil the bits above it.
    unsigned n = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], a[n & 63]};
  }
  // One byte left gives two characters and two pads: "a" becomes "YQ==". Two bytes left give three
  // characters and one pad.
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
  // The member order lets a plain file be written as {path, content}. The target is read for the
  // two kinds of link and the content for files.
  std::string path;
  std::string content;
  char kind = 'f';  // 'f' file, 'd' folder, 'l' symlink, 'h' hard link, 'p' fifo
  std::string target;
};

// A gzip tar of the entries, written with libarchive so that any name can go
// in (a tar tool refuses to write some of the hostile ones).
Bytes make_archive(const std::vector<Entry>& entries, bool gzip = true) {
  std::string out;
  archive* a = archive_write_new();
  // Left out when a test needs a bare tar, to see that it is refused.
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // Keeps libarchive from padding the last block to full size, so no filler follows the gzip
  // stream.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        // The callback must report how many bytes it took; returning all of n tells libarchive
        // that none are left to write.
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const Entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    // The mode comes from the kind alone, so the executable is stored as 0644 too; the tests
    // compare its content.
    archive_entry_set_perm(ae, e.kind == 'd' ? 0755 : 0644);
    switch (e.kind) {
      case 'd': archive_entry_set_filetype(ae, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.target.c_str());
        break;
      case 'h':
        // A tar hard link is a regular-file entry that names another entry and has no data of its
        // own.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.target.c_str());
        break;
      case 'p': archive_entry_set_filetype(ae, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(ae, AE_IFREG);
        // The size goes into the header, so it must be set before archive_write_header; data
        // beyond it would not be stored.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.content.size()));
    }
    archive_write_header(a, ae);
    if (e.kind == 'f') archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the tar and flushes the compressor into `out`, so it has to come
  // before `out` is copied.
  archive_write_close(a);
  archive_write_free(a);
  return bytes_of(out);
}

// The content of an installable archive of `version`.
std::vector<Entry> release_entries(const std::string& version) {
  // The version is repeated in the script and the icon as well as in VERSION, so a test can tell
  // which release a file on disk came from. The names start with "./", as when a folder is packed
  // from inside.
  return {{"./", "", 'd'},
          {"./VERSION", version + "\n"},
          {"./harmonela_desktop", "#!/bin/sh\necho " + version + "\n"},
          {"./icons", "", 'd'},
          {"./icons/32x32.png", "png " + version}};
}

// Key pairs and signatures made by the minisign program.
class Signer {
 public:
  explicit Signer(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    // -W makes a key without a password, so that signing does not stop to ask for one, and -f
    // overwrites an existing pair. The paths stand in single quotes, so the folder's name must not
    // contain one.
    run("minisign -G -W -f -p '" + pub().string() + "' -s '" + sec().string() + "' >/dev/null 2>&1");
  }
  fs::path pub() const { return dir_ / "key.pub"; }
  fs::path sec() const { return dir_ / "key.sec"; }
  // The build setting's form: Base64 of the whole public-key file.
  std::string pubkey_setting() const { return base64(test::slurp(pub())); }

  // The signature file's text for `data`, prehashed unless `legacy`.
  std::string sign(const Bytes& data, bool legacy = false, const std::string& comment = "") const {
    // Each call reuses the same two file names, so calls on one Signer must not overlap.
    fs::path file = dir_ / "signed.bin";
    // The temporary stream is closed at the end of this statement, before minisign opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    // Removes the signature of the previous call, so what is read back below was made from this
    // data.
    fs::remove(dir_ / "signed.bin.minisig");
    // -l asks for the legacy form and -t sets the trusted comment; without -t minisign writes a
    // comment of its own. The comment is quoted for the shell, so it must not hold a single quote.
    run("minisign -S " + std::string(legacy ? "-l " : "") + (comment.empty() ? "" : "-t '" + comment + "' ") +
        "-s '" + sec().string() + "' -m '" + file.string() + "' >/dev/null 2>&1");
    return test::slurp(dir_ / "signed.bin.minisig");
  }

 private:
  // ASSERT_EQ needs a function that returns void, which is why the check is here and not in
  // sign(). On failure it leaves run() alone: the caller goes on, with the test already marked as
  // failed.
  static void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  fs::path dir_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder and a fresh key pair, so no signature carries over from one test
  // to another.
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
  // The legacy form signs the data itself and the prehashed form signs its BLAKE2b hash, so each
  // goes through its own way of checking.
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
  Signer stranger(top_ / "stranger");

  Bytes flipped = data;
  // A single changed bit in the middle, so length, header and trailer stay as they were.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string tampered = good;
  // The search text is 18 characters long, so `at` is where the comment's own text begins. The
  // leading newline keeps it from matching inside "untrusted comment:" on the first line.
  auto at = tampered.find("\ntrusted comment: ") + 18;
  // The archive's signature still holds after this; what breaks is the second signature, which
  // covers the trusted comment.
  tampered.insert(at, "file:harmonela-0.9.9.tar.gz ");
  std::string swapped_form = good;  // the prehashed signature passed off as a legacy one
  {
    // The second line of a signature file is the Base64 of two form letters, the key id and the
    // signature.
    auto line = swapped_form.find('\n') + 1;
    auto raw = minisign::decode_base64(swapped_form.substr(line, swapped_form.find('\n', line) - line)).value();
    // "ED" marks the prehashed form and "Ed" the legacy one. With the letter changed, the
    // signature is checked against the raw data instead of its hash and must fail.
    raw[1] = 'd';
    swapped_form.replace(line, swapped_form.find('\n', line) - line, base64(raw));
  }

  // The expected fragment separates the kinds of refusal: wrong data, another key, a malformed
  // file or an altered comment. A case refused for a different reason fails the test.
  struct Case {
    const char* name;
    std::string signature;
    Bytes data;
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
    ASSERT_FALSE(verified.ok()) << c.name;
    EXPECT_NE(verified.error().message.find(c.error), std::string::npos) << c.name << ": " << verified.error().message;
  }
  // The text is valid Base64, so the refusal has to come from what it decodes to.
  EXPECT_FALSE(minisign::public_key_from_base64("bm90IGEga2V5").ok());  // "not a key"
}

// ---- versions and manifests ---------------------------------------------------

TEST(UpdaterRelease, VersionsOrderAsSemanticVersioningSays) {
  // Each is lower than the next.
  const char* ordered[] = {"0.6.0",         "0.6.1",          "0.7.0-alpha", "0.7.0-alpha.1", "0.7.0-alpha.beta",
                           "0.7.0-beta",    "0.7.0-beta.2",   "0.7.0-beta.11", "0.7.0-rc.1", "v0.7.0",
                           "0.10.0",        "1.0.0"};
  // Each neighbouring pair is compared both ways. The list covers the less obvious rules: more
  // fields outrank fewer (alpha < alpha.1), numbers rank below words (alpha.1 < alpha.beta),
  // numeric fields compare by value (beta.2 < beta.11, 0.7.0 < 0.10.0), and a release outranks its
  // own pre-releases (rc.1 < v0.7.0).
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = release::parse_version(ordered[i]), b = release::parse_version(ordered[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(release::compare(a.value(), b.value()), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(release::compare(b.value(), a.value()), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  // Leading "v"s and build metadata do not count.
  EXPECT_EQ(release::compare(release::parse_version("vv1.2.3+build.7").value(), release::parse_version("1.2.3").value()), 0);
  // Too few or too many numbers, a leading zero, a letter in place of a number, and empty parts
  // after "-", between dots or after "+". The leading-zero rule also holds for a numeric
  // pre-release field, as in 1.2.3-01.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+"})
    EXPECT_FALSE(release::parse_version(bad).ok()) << bad;
}

TEST(UpdaterRelease, ManifestsOfBothFormsOfferOnlyAStrictlyGreaterVersion) {
  const auto current = release::parse_version("0.6.0").value();
  // The signature is a short placeholder: reading a manifest does not verify it, and the same text
  // is expected back.
  const std::string entry = R"({"url":"https://x.example/h.tar.gz","signature":"c2ln"})";
  // `platforms` is pasted in as raw JSON, so a case can leave the object empty or give an
  // incomplete entry.
  auto per_platform = [&](const std::string& version, const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"Novidades","pub_date":"2026-12-01T10:00:00Z","platforms":)" +
           platforms + "}";
  };
  // The cases also fix an order: the version is compared before the entry is looked up. 0.5.0 with
  // no entries is simply no update, while 0.7.0 without an entry for this platform is an error.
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
    // The platform is passed in, so the cases do not depend on the machine that runs them.
    auto r = release::read_manifest(c.manifest, current, "linux-x86_64");
    // Wrapped in std::string so that == compares the text and not two pointers.
    if (std::string(c.outcome) == "offer") {
      ASSERT_TRUE(r.ok() && r.value().has_value()) << c.name << (r.ok() ? "" : ": " + r.error().message);
      EXPECT_EQ(r.value()->url, "https://x.example/h.tar.gz") << c.name;
      EXPECT_EQ(r.value()->signature, "c2ln") << c.name;
    } else if (std::string(c.outcome) == "none") {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
      EXPECT_FALSE(r.value().has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // rfind from position 0 can match just at the start, so this is a test for a prefix.
      EXPECT_EQ(r.error().message.rfind(c.outcome, 0), 0u) << c.name << ": " << r.error().message;
    }
  }
  // Holds on 64-bit x86 Linux, which ties this test to that platform.
  EXPECT_EQ(release::this_platform(), "linux-x86_64");
}

// ---- archives -------------------------------------------------------------------

TEST_F(UpdaterTest, ArchiveEntriesThatWouldLeaveTheDirectoryAreRefusedAndNothingLandsOutside) {
  // A symbolic link counts from the folder it lies in. From icons, "../../outside" goes up to the
  // root and then out of it, while "../VERSION" further down ends at the root and is kept. The
  // path "icons/../../escape" leaves in the same way, although it begins with a folder that
  // exists.
  struct Case {
    const char* name;
    Entry entry;
  } cases[] = {
      {"absolute path", {"/tmp/harmonela-escape", "x"}},
      {"dot-dot segment", {"../escape", "x"}},
      {"dot-dot in the middle", {"icons/../../escape", "x"}},
      {"symlink to an absolute path", {"escape", "", 'l', "/etc"}},
      {"symlink up and out", {"escape", "", 'l', "../outside"}},
      {"symlink from a folder, up twice", {"icons/escape", "", 'l', "../../outside"}},
      {"symlink that climbs back after a name", {"escape", "", 'l', "icons/../../outside"}},
      {"hard link to a path outside", {"escape", "", 'h', "../outside"}},
      {"fifo", {"pipe", "", 'p'}},
  };
  for (const auto& c : cases) {
    // A complete, valid release with one entry added, so that this entry is the sole reason to
    // refuse.
    auto entries = release_entries("0.7.0");
    entries.push_back(c.entry);
    const Bytes archive = make_archive(entries);
    auto inspected = bundle::inspect(archive);
    EXPECT_FALSE(inspected.ok()) << c.name;
    // The target lies one level below top_/unpack, so an entry that climbs one step lands there,
    // where the loop below would find it.
    fs::path dir = top_ / "unpack" / "app";
    // Cleared for each case, so that anything found belongs to the case being tested.
    fs::remove_all(top_ / "unpack");
    fs::create_directories(dir);
    // Tried even though inspect has refused the archive: unpack must hold the same rules by
    // itself.
    EXPECT_FALSE(bundle::unpack(archive, dir).ok()) << c.name;
    for (const auto& p : fs::directory_iterator(top_ / "unpack"))
      EXPECT_EQ(p.path().filename(), "app") << c.name << " left " << p.path();
  }
  EXPECT_FALSE(fs::exists("/tmp/harmonela-escape"));

  // Links that stay inside are kept.
  auto entries = release_entries("0.7.0");
  entries.push_back({"icons/current", "", 'l', "32x32.png"});
  entries.push_back({"icons/up", "", 'l', "../VERSION"});
  // The target of a hard link is a path from the archive's root and must name an entry that comes
  // earlier.
  entries.push_back({"again", "", 'h', "VERSION"});
  const Bytes archive = make_archive(entries);
  auto inspected = bundle::inspect(archive);
  ASSERT_TRUE(inspected.ok()) << inspected.error().message;
  // The file ends in a newline, which is not part of the version returned.
  EXPECT_EQ(inspected.value(), "0.7.0");
  fs::path dir = top_ / "inside";
  fs::create_directories(dir);
  auto unpacked = bundle::unpack(archive, dir);
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message;
  // Read through the link, so the content shows that the link leads to the file in the unpacked
  // folder.
  EXPECT_EQ(test::slurp(dir / "icons/up"), "0.7.0\n");
  EXPECT_EQ(test::slurp(dir / "again"), "0.7.0\n");

  // Only a gzip tar that names its version and holds the executable.
  EXPECT_FALSE(bundle::inspect(make_archive(release_entries("0.7.0"), false)).ok());
  // This archive lacks VERSION and the next one lacks the executable; either gap alone is enough
  // to refuse.
  EXPECT_FALSE(bundle::inspect(make_archive({{"harmonela_desktop", "x"}})).ok());
  EXPECT_FALSE(bundle::inspect(make_archive({{"VERSION", "0.7.0"}})).ok());
}

TEST_F(UpdaterTest, ReplacingSwapsTheWholeDirectoryAndLeavesNoSibling) {
  const fs::path installed = top_ / "share/harmonela";
  put_file(installed / "VERSION", "0.6.0\n");
  put_file(installed / "harmonela_desktop", "old");
  // Absent from the new release, so it would survive if the new files were merely copied over the
  // old ones.
  put_file(installed / "only-in-0.6.0", "old");
  // Stands for the working folder of an interrupted update. Replacing has to clear it away and
  // still leave the neighbouring application alone.
  put_file(top_ / "share/.harmonela-update-abc123/half", "left by a crash");
  put_file(top_ / "share/other-app/keep", "not ours");

  auto replaced = bundle::replace(installed, make_archive(release_entries("0.7.0")));
  ASSERT_TRUE(replaced.ok()) << replaced.error().message;
  EXPECT_EQ(test::slurp(installed / "VERSION"), "0.7.0\n");
  EXPECT_FALSE(fs::exists(installed / "only-in-0.6.0"));
  std::vector<std::string> siblings;
  for (const auto& p : fs::directory_iterator(top_ / "share")) siblings.push_back(p.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before the comparison.
  std::sort(siblings.begin(), siblings.end());
  EXPECT_EQ(siblings, (std::vector<std::string>{"harmonela", "other-app"}));

  // A refused archive leaves the installed version as it was.
  auto refused = bundle::replace(installed, make_archive({{"VERSION", "0.8.0"}, {"../x", "x"}}));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(test::slurp(installed / "VERSION"), "0.7.0\n");

  // An empty string means the copy can be replaced; otherwise the text is the reason. The other
  // folder has neither VERSION nor the executable.
  EXPECT_EQ(bundle::why_not_replaceable(installed), "");
  EXPECT_NE(bundle::why_not_replaceable(top_ / "share/other-app"), "");
}

// ---- the service --------------------------------------------------------------

struct Recorder final : Channel {
  // Locked because messages may arrive from another thread. The tests read the list after the
  // command has returned.
  void send(Json message) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
  }
  std::mutex mu;
  std::vector<Json> messages;
};

class UpdaterServiceTest : public UpdaterTest {
 protected:
  void SetUp() override {
    // The base class comes first, since top_ and signer_ are used below.
    UpdaterTest::SetUp();
    installed_ = top_ / "share/harmonela";
    // Both files must exist for the folder to count as an installed copy; otherwise check offers
    // nothing.
    put_file(installed_ / "VERSION", "0.6.0\n");
    put_file(installed_ / "harmonela_desktop", "0.6.0");
    ServiceContext ctx{test::app_dirs_under(top_), nullptr};
    http_ = register_http_service(registry_, ctx, AllowList{});
    // The service is built with this test's public key, its server's address and a current version
    // of 0.6.0. The address is already known, because server_ is constructed before SetUp runs.
    auto updater = register_updater_service(registry_, http_,
                             UpdaterConfig{server_.url("/latest.json"), signer_->pubkey_setting(), "0.6.0",
                                           "linux-x86_64", installed_, [this](const std::string& line) {
                                             std::lock_guard lock(mu_);
                                             log_.push_back(line);
                                           }});
    // Gets the same updater object, so resources.close acts on the ids that check and download
    // hand out.
    register_resources_service(registry_, updater);
  }
  void TearDown() override {
    // HTTP stops before the base class deletes the folders, and while server_ is still alive.
    http_->shutdown();
    UpdaterTest::TearDown();
  }

  void serve(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    routes_[path] = {status, body};
  }
  // Publishes `archive` signed (or with `signature` as given) as `version`.
  void publish(const std::string& version, const Bytes& archive, std::string signature = "") {
    // An empty signature means "sign it here" with the key the service knows, so this helper
    // cannot publish one that is really empty.
    if (signature.empty()) signature = signer_->sign(archive);
    serve("/h.tar.gz", 200, std::string(archive.begin(), archive.end()));
    // The manifest carries the Base64 of the whole signature file, in the same way as the
    // public-key setting.
    serve("/latest.json", 200,
          R"({"version":")" + version + R"(","notes":"Correções","pub_date":"2026-12-10T12:00:00Z",)"
          R"("platforms":{"linux-x86_64":{"url":")" + server_.url("/h.tar.gz") + R"(","signature":")" +
              base64(signature) + R"("}}})");
  }
  Result<Json> call(const std::string& command, Json args, ChannelPtr channel = nullptr) {
    return test::run_command(registry_, command, std::move(args), std::move(channel));
  }

  fs::path installed_;
  CommandRegistry registry_;
  std::shared_ptr<HttpService> http_;
  // Guards log_ and routes_, which the service's log callback and the server's handler use as well
  // as the test.
  std::mutex mu_;
  std::vector<std::string> log_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  // Declared last, so it is destroyed first, while the mutex and the routes its handler reads
  // still exist.
  test::ScriptServer server_{[this](const test::Received& r, int fd) {
    // A path that no test has set answers 404 with an empty JSON object.
    std::pair<int, std::string> route{404, "{}"};
    {
      // The route is copied under the lock and sent after it is released.
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(r.target); it != routes_.end()) route = it->second;
    }
    // A 204 answer has no body, so its head is written out by hand instead of going through
    // response().
    test::write_all(fd, route.first == 204 ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                                           : test::response(route.first, "X", route.second));
  }};
};

TEST_F(UpdaterServiceTest, CheckAsksForJsonAndTellsNoneFailureAndOffer) {
  // With 204 the server says there is no update, which the command answers with null and not with
  // an error.
  serve("/latest.json", 204, "");
  auto none = call("updater.check", Json::object());
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_TRUE(none.value().is_null());
  EXPECT_EQ(server_.received().back().headers["accept"], "application/json");

  // The body names a much higher version, so the status alone decides. The 301 comes without a
  // Location and counts as a failure like the others.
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
  // The version is returned as published, with its "v", although the leading letter is ignored
  // when versions are compared.
  EXPECT_EQ(offer.value()["version"], "v0.7.0");
  EXPECT_EQ(offer.value()["date"], "2026-12-10T12:00:00Z");
  EXPECT_EQ(offer.value()["body"], "Correções");
  // The whole manifest, as received.
  EXPECT_EQ(offer.value()["rawJson"]["platforms"]["linux-x86_64"]["url"], server_.url("/h.tar.gz"));
  // The id stands for this offer in the download, install and close commands.
  EXPECT_TRUE(offer.value()["rid"].is_number_integer());
}

TEST_F(UpdaterServiceTest, DownloadReportsProgressVerifiesAndInstallSwapsTheDirectory) {
  const Bytes archive = make_archive(release_entries("0.7.0"));
  publish("0.7.0", archive);
  auto offer = call("updater.check", Json::object());
  ASSERT_TRUE(offer.ok() && offer.value().is_object());
  auto progress = std::make_shared<Recorder>();
  auto bytes = call("updater.download", {{"rid", offer.value()["rid"]}}, progress);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  EXPECT_EQ(server_.received().back().headers["accept"], "application/octet-stream");

  // At least Started, one Progress and Finished; how many chunks there are depends on how the data
  // arrives.
  ASSERT_GE(progress->messages.size(), 3u);
  EXPECT_EQ(progress->messages.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", archive.size()}}}}));
  EXPECT_EQ(progress->messages.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  // Leaves out the first and the last message. The chunk lengths are added up because the split is
  // not fixed, while their sum must equal the archive's size.
  for (std::size_t i = 1; i + 1 < progress->messages.size(); ++i) {
    EXPECT_EQ(progress->messages[i]["event"], "Progress");
    received += progress->messages[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, archive.size());

  // Nothing changes on disk before install.
  EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.6.0\n");
  // Takes both ids: the one of the offer and the one of the downloaded bytes.
  auto installed = call("updater.install", {{"rid", offer.value()["rid"]}, {"bytesRid", bytes.value()}});
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.7.0\n");
  EXPECT_EQ(test::slurp(installed_ / "harmonela_desktop"), "#!/bin/sh\necho 0.7.0\n");
  // Installed: both resources are spent.
  for (const Json& rid : {offer.value()["rid"], bytes.value()}) {
    // Closing is used as a probe: an id that had not been spent would close without an error.
    auto closed = call("resources.close", {{"rid", rid}});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().message, "unknown resource id: " + rid.dump());
  }
}

TEST_F(UpdaterServiceTest, UnprovenOrReplayedArchivesFailTheDownloadAndCannotBeInstalled) {
  const Bytes good = make_archive(release_entries("0.7.0"));
  Bytes flipped = good;
  // Thirty bytes from the end lies before the 8-byte gzip trailer. The signature published with it
  // is made from the unchanged archive.
  flipped[flipped.size() - 30] ^= 0x40;
  Signer stranger(top_ / "stranger");
  // The signature matches the archive, so the refusal has to come from comparing the VERSION
  // inside it, 0.6.5, with the offered 0.7.0. Without that step, an old release could be passed
  // off as a new one.
  const Bytes older = make_archive(release_entries("0.6.5"));  // validly signed, older
  struct Case {
    const char* name;
    Bytes archive;
    std::string signature;
    const char* error;
  } cases[] = {
      {"tampered archive", flipped, signer_->sign(good), "assinatura da atualização inválida"},
      {"another key", good, stranger.sign(good), "outra chave"},
      {"truncated signature", good, signer_->sign(good).substr(0, 60), "malformada"},
      {"older archive offered as 0.7.0", older, signer_->sign(older), "traz a versão 0.6.5"},
  };
  for (const auto& c : cases) {
    publish("0.7.0", c.archive, c.signature);
    // The offer is made even for a bad signature, since check reads just the manifest; the archive
    // is judged in the download.
    auto offer = call("updater.check", Json::object());
    ASSERT_TRUE(offer.ok() && offer.value().is_object()) << c.name;
    auto progress = std::make_shared<Recorder>();
    auto bytes = call("updater.download", {{"rid", offer.value()["rid"]}}, progress);
    ASSERT_FALSE(bytes.ok()) << c.name;
    EXPECT_NE(bytes.error().message.find(c.error), std::string::npos) << c.name << ": " << bytes.error().message;
    // The progress messages run to their end even here, because verification needs the whole
    // archive first.
    EXPECT_EQ(progress->messages.back(), (Json{{"event", "Finished"}})) << c.name;
    // No id was handed out for the bytes: the next id after the offer is not one.
    auto install = call("updater.install", {{"rid", offer.value()["rid"]}, {"bytesRid", offer.value()["rid"].get<int>() + 1}});
    EXPECT_FALSE(install.ok()) << c.name;
    EXPECT_EQ(test::slurp(installed_ / "VERSION"), "0.6.0\n") << c.name;
    // The member dismisses the offer: it is released.
    EXPECT_TRUE(call("resources.close", {{"rid", offer.value()["rid"]}}).ok()) << c.name;
    // The id was closed on the line above, so it can no longer start a download.
    EXPECT_FALSE(call("updater.download", {{"rid", offer.value()["rid"]}}).ok()) << c.name;
  }
}

TEST_F(UpdaterServiceTest, ACopyThatCannotBeReplacedIsOfferedNothingAndSaysWhy) {
  // A valid, newer release is on offer, so a null answer can only come from the state of the
  // installed folder.
  publish("0.7.0", make_archive(release_entries("0.7.0")));
  fs::remove(installed_ / "VERSION");  // a build folder, not an installed copy
  auto r = call("updater.check", Json::object());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r.value().is_null());
  // The folder is examined before any request, so the server sees no connection at all.
  EXPECT_EQ(server_.connections.load(), 0);
  // The log callback writes under the same mutex.
  std::lock_guard lock(mu_);
  // Exactly one line: the reason is logged once for each check.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("[updater] nenhuma atualização oferecida: ", 0), 0u) << log_[0];
}

}  // namespace
}  // namespace harmonela
