/*
 * Exercises secret storage both through the `secrets.*` commands and on the stores directly. Each
 * test gets its own temporary directory, and the session store under test receives a connect
 * function that decides what stands behind it: null for the file alone, an in-memory store for a
 * working system store, or one that fails each call. The tests then look at both sides, the file
 * on disk and the map or counter shared with the fake, to see where a value went. A derived
 * fixture repeats the basics against a real Secret Service and skips itself when there is none.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "runtime/json.hpp"
#include "runtime/registry.hpp"
#include "services/secrets/secrets_service.hpp"
#include "service_call.hpp"

namespace fs = std::filesystem;
using harmonela::CommandRegistry;
using harmonela::Json;
using harmonela::Result;
using harmonela::SecretStore;

namespace {

using harmonela::test::slurp;

// Returns only the permission bits. If stat fails, the expectation is recorded and the zeroed
// struct gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Stands in for the system's Secret Service in the tests of the fallback
// logic; `fail` makes every call fail like a keyring that stopped answering.
class MemoryStore final : public SecretStore {
 public:
  // The map is borrowed and must outlive the store. The test keeps it, so it can inspect the
  // contents after the session store has taken ownership of this object.
  explicit MemoryStore(std::map<std::string, std::string>* items) : items_(items) {}
  Result<std::optional<std::string>> get(const std::string& key) override {
    auto it = items_->find(key);
    // An absent key is a success holding an empty optional; an error result is kept for a store
    // that cannot answer.
    if (it == items_->end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Result<void> set(const std::string& key, const std::string& value) override {
    (*items_)[key] = value;
    return {};
  }
  Result<void> remove(const std::string& key) override {
    // Erasing an absent key does nothing, so removal succeeds either way.
    items_->erase(key);
    return {};
  }

 private:
  std::map<std::string, std::string>* items_;
};

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and `top`
    // can be read from it only afterwards.
    char tmpl[] = "/tmp/harmonela-secrets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top = tmpl;
    // The `config` folder is not created here. The store has to make it on its first write, and a
    // test can tell from its absence that nothing was written.
    file = top / "config" / harmonela::kSessionSecretsFile;
  }
  void TearDown() override { fs::remove_all(top); }

  // The commands over the fallback file alone (no system store answers).
  void register_file_only() {
    harmonela::register_secrets_service(
        registry, harmonela::make_session_secret_store(file, [] { return nullptr; }));
  }

  // Runs the handler on the calling thread, so its effects on the file are there when this
  // returns. One of the register steps must come first, or the result is a "no handler" error.
  Result<Json> call(const std::string& command, Json args) {
    return harmonela::test::run_command(registry, command, std::move(args));
  }

  fs::path top;
  fs::path file;
  CommandRegistry registry;
};

TEST_F(SecretsTest, FileFallbackKeepsValuesAcrossStoresAndForgetsDeletedOnes) {
  register_file_only();
  // A key that was never stored comes back as a successful JSON null, not as an error.
  auto missing = call("secrets.get", {{"key", "harmonela-session"}});
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_TRUE(missing.value().is_null());
  EXPECT_FALSE(fs::exists(file)) << "reading must not create the file";

  // The quotes and multi-byte characters make the value depend on correct escaping when it is
  // stored as text inside the JSON file.
  const std::string session = R"({"access_token":"a","refresh_token":"r é ✓","expires_at":1})";
  ASSERT_TRUE(call("secrets.set", {{"key", "harmonela-session"}, {"value", session}}).ok());
  ASSERT_TRUE(call("secrets.set", {{"key", "harmonela-session-user"}, {"value", ""}}).ok());

  // A second store over the same file (the next run) sees both values.
  auto next_run = harmonela::make_session_secret_store(file, [] { return nullptr; });
  auto read = next_run->get("harmonela-session");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value(), session);
  EXPECT_EQ(next_run->get("harmonela-session-user").value(), std::string());

  ASSERT_TRUE(call("secrets.delete", {{"key", "harmonela-session"}}).ok());
  ASSERT_TRUE(call("secrets.delete", {{"key", "never-set"}}).ok()) << "deleting nothing is no error";
  EXPECT_TRUE(call("secrets.get", {{"key", "harmonela-session"}}).value().is_null());
  EXPECT_EQ(call("secrets.get", {{"key", "harmonela-session-user"}}).value(), "");
  // The last key gone, no file with secrets stays behind.
  ASSERT_TRUE(call("secrets.delete", {{"key", "harmonela-session-user"}}).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretsTest, FileIsOnlyForTheUserWhateverTheUmask) {
  register_file_only();
  // With a umask of 0 nothing is masked off at creation, so a store that relied on the umask would
  // leave a wider mode than 0600. The umask belongs to the whole process, so it is restored before
  // the first assertion that could leave the test.
  const mode_t old = ::umask(0);
  auto set = call("secrets.set", {{"key", "k"}, {"value", "v1"}});
  ::umask(old);
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(mode_of(file), 0600);

  // A file someone widened is taken back to 0600, by a read and by a write.
  fs::permissions(file, fs::perms::all);
  ASSERT_TRUE(call("secrets.get", {{"key", "k"}}).ok());
  EXPECT_EQ(mode_of(file), 0600);
  // Widened again, because the read above has already narrowed the file and the write needs its
  // own wide file to correct.
  fs::permissions(file, fs::perms::all);
  ::umask(0);
  set = call("secrets.set", {{"key", "k"}, {"value", "v2"}});
  ::umask(old);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(mode_of(file), 0600);
}

TEST_F(SecretsTest, FileIsReplacedWholeNeverRewrittenInPlace) {
  register_file_only();
  ASSERT_TRUE(call("secrets.set", {{"key", "k"}, {"value", "old"}}).ok());
  // A second name for the old file: a write in place would show through it.
  const fs::path old_link = top / "old-link";
  // Both names now refer to one inode. Replacing the file gives `file` a new inode and leaves the
  // old bytes under `old-link`; an in-place write would change what both names show. The link sits
  // in `top`, outside the folder whose entries are counted below.
  fs::create_hard_link(file, old_link);
  const std::string before = slurp(file);

  ASSERT_TRUE(call("secrets.set", {{"key", "k"}, {"value", "new"}}).ok());
  EXPECT_EQ(slurp(old_link), before);
  EXPECT_EQ(Json::parse(slurp(file)), (Json{{"k", "new"}}));
  // No temporary files left next to it.
  int entries = 0;
  // One entry means just the secrets file itself; a temporary file left by either write would
  // raise the count.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(SecretsTest, CorruptFileReadsAsAnErrorAndTheNextWriteStartsOver) {
  register_file_only();
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not json", "{\"k\": \"v\""},
      {"not an object", "[\"k\", \"v\"]"},
      {"non-text value", R"({"k": 1})"},
      {"key outside the allow-list", R"({"../k": "v"})"},
      {"binary noise", std::string("\0\xff\x01", 3)},
  };
  // Each round plants one damaged file, expects the read to name it in the error, and then expects
  // a write of a different key to succeed with only that key in the result. Nothing of the damaged
  // content is carried over, not even the entry whose value or key alone was unacceptable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round finds no folder, since no store has written yet.
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the command reads it. Binary mode and the explicit length in the table keep the NUL
    // byte.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;

    auto read = call("secrets.get", {{"key", "k"}});
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, "arquivo de segredos ilegível: " + file.string());

    ASSERT_TRUE(call("secrets.set", {{"key", "other"}, {"value", "fresh"}}).ok());
    EXPECT_EQ(Json::parse(slurp(file)), (Json{{"other", "fresh"}}));
    // The planted file had the default mode of a plain stream, so 0600 shows that the write set
    // its own.
    EXPECT_EQ(mode_of(file), 0600);
    fs::remove(file);
  }
  // Deleting from a damaged file removes the damage.
  std::ofstream(file) << "garbage";
  ASSERT_TRUE(call("secrets.delete", {{"key", "k"}}).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretsTest, ArgumentsAreCheckedBeforeAnyStorageIsTouched) {
  register_file_only();
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::string bad_key = "invalid args: `key` must match [A-Za-z0-9._-]{1,128}";
  // The length cases sit one past the limit: 129 characters against 128 for a key, and (1 << 20) +
  // 1 = 1048577 bytes against 1048576 for a value. The NUL case passes its length of 3, as a plain
  // literal would stop at "a".
  const Case cases[] = {
      {"secrets.get", Json::object(), "invalid args: `key` must be a string"},
      {"secrets.get", {{"key", 5}}, "invalid args: `key` must be a string"},
      {"secrets.get", {{"key", ""}}, bad_key},
      {"secrets.get", {{"key", "../session"}}, bad_key},
      {"secrets.get", {{"key", "a/b"}}, bad_key},
      {"secrets.get", {{"key", "with space"}}, bad_key},
      {"secrets.get", {{"key", "sessão"}}, bad_key},
      {"secrets.delete", {{"key", "*"}}, bad_key},
      {"secrets.set", {{"key", std::string(129, 'a')}, {"value", "v"}}, bad_key},
      {"secrets.set", {{"key", "k"}}, "invalid args: `value` must be a string"},
      {"secrets.set", {{"key", "k"}, {"value", nullptr}}, "invalid args: `value` must be a string"},
      {"secrets.set", {{"key", "k"}, {"value", std::string("a\0b", 3)}},
       "invalid args: `value` must not contain NUL"},
      {"secrets.set", {{"key", "k"}, {"value", std::string((1 << 20) + 1, 'x')}},
       "invalid args: `value` is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters because one case carries over a mebibyte of text.
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Not even the folder exists, so every case above was refused before the store began to write.
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // The longest allowed key and every allowed character pass.
  const std::string longest(128, 'z');
  ASSERT_TRUE(call("secrets.set", {{"key", longest}, {"value", "v"}}).ok());
  // This key takes both ends of the letter and digit ranges in use plus the three punctuation
  // marks.
  ASSERT_TRUE(call("secrets.set", {{"key", "Az09._-"}, {"value", "v"}}).ok());
  EXPECT_EQ(call("secrets.get", {{"key", longest}}).value(), "v");
}

TEST_F(SecretsTest, SystemStoreWinsAndTheFileKeepsNothingItHolds) {
  // An earlier run without a Secret Service left a session in the file.
  ASSERT_TRUE(harmonela::make_file_secret_store(file)->set("harmonela-session", "from-file").ok());
  // Two entries, so that one can move by being read and the other by being overwritten.
  ASSERT_TRUE(harmonela::make_file_secret_store(file)->set("other", "kept").ok());

  std::map<std::string, std::string> keyring;
  int connects = 0;
  // The counter and the map are captured by reference, so the test sees how often the store
  // connects and what it puts in the keyring.
  auto store = harmonela::make_session_secret_store(file, [&] {
    ++connects;
    return std::make_unique<MemoryStore>(&keyring);
  });

  // First read moves the value into the system store and out of the file.
  EXPECT_EQ(store->get("harmonela-session").value(), "from-file");
  EXPECT_EQ(keyring["harmonela-session"], "from-file");
  // Only the key that was read has moved; its neighbour stays until it is used itself.
  EXPECT_EQ(Json::parse(slurp(file)), (Json{{"other", "kept"}}));

  ASSERT_TRUE(store->set("other", "new").ok());
  EXPECT_EQ(keyring["other"], "new");
  EXPECT_FALSE(fs::exists(file)) << "a key set in the system store leaves the file";

  ASSERT_TRUE(store->remove("harmonela-session").ok());
  EXPECT_EQ(keyring.count("harmonela-session"), 0u);
  // The removed value must not come back from the file either, where it began.
  EXPECT_FALSE(store->get("harmonela-session").value());
  // Two reads, a write and a removal shared one connection.
  EXPECT_EQ(connects, 1) << "the Secret Service is looked for once per run";
}

// A system store that fails (a timed-out prompt, a provider gone from the
// bus) on its first use.
class FailingStore final : public SecretStore {
 public:
  // The counter belongs to the test and is shared by all three operations, so it gives the total
  // number of calls that reached the system store.
  explicit FailingStore(int* calls) : calls_(calls) {}
  Result<std::optional<std::string>> get(const std::string&) override { return fail(); }
  Result<void> set(const std::string&, const std::string&) override { return fail(); }
  Result<void> remove(const std::string&) override { return fail(); }

 private:
  // Returns the bare error, which converts to the result type of whichever operation called it.
  harmonela::Error fail() {
    ++*calls_;
    return harmonela::make_error("falha no chaveiro do sistema: Operation was cancelled");
  }
  int* calls_;
};

TEST_F(SecretsTest, AFailingSystemStoreHandsTheSessionToTheFileInsteadOfLosingIt) {
  struct Case {
    const char* first;  // the call that meets the failure
  };
  // Each round starts with a different operation and ends in the same state. With "get", the read
  // meets the failure (count 1) and finds nothing in the file, the write goes to the file, and the
  // last read returns "s1" from there, leaving the count at 1.
  for (const Case c : {Case{"set"}, Case{"get"}, Case{"remove"}}) {
    SCOPED_TRACE(c.first);
    // Removes the session left by the previous round, which the "get" round would otherwise find.
    fs::remove(file);
    int system_calls = 0;
    auto store = harmonela::make_session_secret_store(
        file, [&] { return std::make_unique<FailingStore>(&system_calls); });
    std::string first = c.first;
    if (first == "set") {
      ASSERT_TRUE(store->set("harmonela-session", "s1").ok());
    } else if (first == "get") {
      auto got = store->get("harmonela-session");
      ASSERT_TRUE(got.ok());
      EXPECT_FALSE(got.value());
      ASSERT_TRUE(store->set("harmonela-session", "s1").ok());
    } else {
      EXPECT_TRUE(store->remove("harmonela-session").ok());
      ASSERT_TRUE(store->set("harmonela-session", "s1").ok());
    }
    EXPECT_EQ(store->get("harmonela-session").value(), "s1");
    EXPECT_EQ(Json::parse(slurp(file)), (Json{{"harmonela-session", "s1"}}));
    EXPECT_EQ(system_calls, 1) << "a failed system store is not asked again in the run";
  }
}

TEST_F(SecretsTest, NoSystemStoreMeansTheFileForTheWholeRun) {
  int connects = 0;
  auto store = harmonela::make_session_secret_store(file, [&]() -> std::unique_ptr<SecretStore> {
    ++connects;
    return nullptr;
  });
  ASSERT_TRUE(store->set("k", "v").ok());
  EXPECT_EQ(store->get("k").value(), "v");
  EXPECT_EQ(Json::parse(slurp(file)), (Json{{"k", "v"}}));
  // The null answer is remembered: the write and the read asked for a system store once between
  // them.
  EXPECT_EQ(connects, 1);
}

// The real Secret Service, when one answers on the session bus (for example
// under dbus-run-session with an unlocked gnome-keyring-daemon).
class SecretServiceTest : public SecretsTest {
 protected:
  void SetUp() override {
    // Comes first because the skips below return from here, and the cleanup still expects the
    // directory to be set up.
    SecretsTest::SetUp();
    // Without a bus address GLib may try to launch a bus of its own; ask
    // only when a session bus is there.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A bus counts as present if its address is in the environment or its socket is at `bus` in
    // the runtime directory.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") &&
        !(runtime && fs::exists(fs::path(runtime) / "bus")))
      GTEST_SKIP() << "no session bus";
    system = harmonela::connect_system_secret_store();
    if (!system) GTEST_SKIP() << "no Secret Service answers on the session bus";
    // The process id keeps test runs going on at the same time from sharing an item in the user's
    // real keyring; process 4242 uses "harmonela-test-4242".
    key = "harmonela-test-" + std::to_string(::getpid());
  }
  void TearDown() override {
    // Runs after a skip too, when `system` may be null. Otherwise it clears an item that a failed
    // assertion left in the keyring; the result is dropped because the item is often gone already.
    if (system) (void)system->remove(key);
    SecretsTest::TearDown();
  }
  std::unique_ptr<SecretStore> system;
  std::string key;
};

TEST_F(SecretServiceTest, StoresReadsAndClearsUnderTheApplicationSchema) {
  EXPECT_FALSE(system->get(key).value());
  const std::string session = R"({"refresh_token":"r é ✓","expires_at":1})";
  auto set = system->set(key, session);
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(system->get(key).value(), session);
  ASSERT_TRUE(system->set(key, "second").ok());
  EXPECT_EQ(system->get(key).value(), "second") << "a second store replaces the item";

  // Namespaced: the item carries the application's schema and the key.
  const std::string cmd = "secret-tool lookup xdg:schema com.harmonela.app.Session key " + key;
  // An outside program confirms the schema and attribute names, but only where it is installed.
  // The key is a fixed prefix and a number, so it needs no shell quoting.
  if (fs::exists("/usr/bin/secret-tool")) {
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0);
    // The whole output is compared, so even a trailing newline would fail.
    EXPECT_EQ(out, "second");
  }

  ASSERT_TRUE(system->remove(key).ok());
  EXPECT_FALSE(system->get(key).value());
  ASSERT_TRUE(system->remove(key).ok()) << "clearing nothing is no error";
}

TEST_F(SecretServiceTest, TheCommandsUseItAndWriteNoFile) {
  // No connect function is given, so the store finds the system store by its own default. Reading
  // through `system` below shows that the commands reached the same keyring.
  harmonela::register_secrets_service(registry, harmonela::make_session_secret_store(file));
  ASSERT_TRUE(call("secrets.set", {{"key", key}, {"value", "v"}}).ok());
  EXPECT_EQ(call("secrets.get", {{"key", key}}).value(), "v");
  EXPECT_EQ(system->get(key).value(), "v");
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(call("secrets.delete", {{"key", key}}).ok());
  EXPECT_FALSE(system->get(key).value());
}

}  // namespace
