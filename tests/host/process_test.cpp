#include "services/process/process_service.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_call.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harmonela::Channel;
using harmonela::ChannelPtr;
using harmonela::CommandRegistry;
using harmonela::Json;
using harmonela::Result;
using harmonela::ServiceContext;

namespace {

// Collects what a spawned process streams, and lets a test wait for its end.
class Collector : public Channel {
 public:
  // The test may be waiting on another thread, so the message is added under the lock and the
  // waiters are woken to test their condition again.
  void send(Json message) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
    cv_.notify_all();
  }
  // Every message up to and including "Terminated" or "Error".
  std::vector<Json> wait_end(std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    // Only the newest message is examined, so the wait relies on the final event coming last. On a
    // timeout the messages so far are still returned, and the caller has to check how the list
    // ends.
    cv_.wait_for(lock, limit, [&] {
      return !messages_.empty() && (messages_.back()["event"] == "Terminated" ||
                                    messages_.back()["event"] == "Error");
    });
    return messages_;
  }
  // The first n messages (fewer when they do not come in time).
  std::vector<Json> wait_count(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return messages_.size() >= n; });
    // After a timeout there may be fewer than n messages, and the smaller count keeps the end
    // iterator within the vector.
    return {messages_.begin(), messages_.begin() + std::min(n, messages_.size())};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
};

// Picks out one kind of event in order of arrival, so each output stream can be judged alone even
// when the two are interleaved.
std::vector<std::string> lines_of(const std::vector<Json>& messages, const char* event) {
  std::vector<std::string> out;
  for (const auto& m : messages)
    if (m["event"] == event) out.push_back(m["payload"]);
  return out;
}

// Gone, or a zombie waiting for a reaper other than us.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled. A zombie still
  // passes that test, hence the look at its state below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program name stands in parentheses and may itself contain one, so the last ")" is the
  // reliable mark. The state letter is two characters further on, as in "12 (sleep) Z". If the
  // file could not be read, there is no ")" and the process counts as gone.
  auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

// No longer a child of this program: it ended and was waited for.
bool reaped(pid_t pid) {
  int status;
  // If the child had ended without being waited for, this call would collect it and return its
  // pid, giving false. A second call would then give true, so ask only once.
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The stand-ins take any arguments, and run as background work when the first
// is "background"; the application's own rule has its tests in
// process_shapes_test.cpp.
Result<harmonela::JobPriority> any_arguments(std::string_view, const std::vector<std::string>& args) {
  return !args.empty() && args[0] == "background" ? harmonela::JobPriority::kBackground
                                                  : harmonela::JobPriority::kNormal;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, for a condition that came true during the final sleep.
  return done();
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top = harmonela::test::make_temp_top("proc");
    ASSERT_FALSE(top.empty());
    ctx.dirs = harmonela::test::app_dirs_under(top);
    bin = harmonela::tools_dir(ctx.dirs);
    fs::create_directories(bin);
    fs::create_directories(top / "outside");
    service = harmonela::register_process_service(registry, ctx, any_arguments);
  }
  void TearDown() override {
    service->shutdown();
    fs::remove_all(top);
  }

  // The stand-in tool is a script; the host still starts it directly.
  void install(const std::string& name, const std::string& body) {
    const fs::path p = bin / name;
    // The stream closes at the end of this statement. Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  Result<Json> call(const std::string& command, Json args, ChannelPtr channel = nullptr) {
    return harmonela::test::run_command(registry, command, std::move(args), std::move(channel));
  }
  Json ok(const std::string& command, Json args, ChannelPtr channel = nullptr) {
    // The arguments are copied, not moved, because the failure message prints them.
    auto r = call(command, args, std::move(channel));
    EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error().message;
    return r.ok() ? r.value() : Json();
  }

  fs::path top, bin;
  ServiceContext ctx;
  CommandRegistry registry;
  std::shared_ptr<harmonela::ProcessService> service;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramUntouchedByAnyShell) {
  install("yt-dlp", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\necho warn >&2\nexit 3");
  // Nearly every argument here would change if a shell read it: the substitution would create a
  // file, "*" would expand, the quotes would vanish and the empty string would be lost. The script
  // prints each argument in brackets, which makes those boundaries visible.
  const Json args = {"-f", "bestaudio", "two words", "$(touch pwned)", "; rm -rf /", "*",
                     "'quoted'", "", "ação"};
  Json r = ok("process.execute", {{"program", "yt-dlp"}, {"args", args}, {"options", Json::object()}});
  EXPECT_EQ(r["stdout"],
            "[-f]\n[bestaudio]\n[two words]\n[$(touch pwned)]\n[; rm -rf /]\n[*]\n['quoted']\n[]\n"
            "[ação]\n");
  EXPECT_EQ(r["stderr"], "warn\n");
  // A non-zero exit is a result, not an error: the command itself succeeds and reports code 3.
  EXPECT_EQ(r["code"], 3);
  EXPECT_TRUE(r["signal"].is_null());
  // A substitution carried out by a shell would leave this file in its working directory, so both
  // the test's own directory and the tools directory are checked.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(bin / "pwned"));
}

// Background work (the loudness analysis) yields the processor: it runs
// niced, and every other job at the host's own priority.
TEST_F(ProcessTest, BackgroundJobsRunAtALowerPriority) {
  install("ffmpeg", "cut -d' ' -f19 /proc/$$/stat");
  const int own = ::getpriority(PRIO_PROCESS, 0);
  Json normal = ok("process.execute", {{"program", "ffmpeg"}, {"args", {"normal"}}});
  Json background = ok("process.execute", {{"program", "ffmpeg"}, {"args", {"background"}}});
  EXPECT_EQ(normal["stdout"], std::to_string(own) + "\n");
  EXPECT_EQ(background["stdout"], std::to_string(std::max(own, 10)) + "\n");
}

TEST_F(ProcessTest, ExecuteGivesTextStdinEmptyAndSignals) {
  // Standard input is empty (not the host's); invalid UTF-8 becomes U+FFFD.
  install("ffmpeg", "read line; echo \"read:$?:$line\"\nprintf 'caf\\303\\251 \\377\\300\\257 ok'");
  Json r = ok("process.execute", {{"program", "ffmpeg"}, {"args", Json::array()}});
  // read returns 1 at end of input and leaves the line empty, hence "read:1:". The bytes 303 251
  // (octal) form a valid é, while 377, 300 and 257 are each replaced separately, giving three
  // replacement characters.
  EXPECT_EQ(r["stdout"], "read:1:\ncafé \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD ok");
  EXPECT_EQ(r["code"], 0);

  // The script ends itself with a signal, so the signal is set and the code is null, the reverse
  // of a normal exit.
  install("ffmpeg", "kill -TERM $$");
  r = ok("process.execute", {{"program", "ffmpeg"}});
  EXPECT_TRUE(r["code"].is_null());
  EXPECT_EQ(r["signal"], SIGTERM);
}

TEST_F(ProcessTest, ToolsStartWithDefaultSignalsAndTheCallersMaskIsKept) {
  // The host ignores one signal, handles another and blocks a third on the
  // calling thread; none of it may reach the tool, and the start must give
  // the thread back its own mask.
  struct sigaction ignore{}, handle{}, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  // The plus sign turns the lambda into the plain function pointer that sa_handler takes.
  handle.sa_handler = +[](int) {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGUSR1, &handle, &old_usr1);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask);

  // With exec, the started process itself becomes cat, so /proc/self/status describes that process
  // and not a child whose signals the shell may have changed.
  install("ffmpeg", "exec cat /proc/self/status");
  Json r = ok("process.execute", {{"program", "ffmpeg"}});
  // Receives the mask in force after the call while the old one is put back. Everything is
  // restored before the checks, so a failed one does not leave the altered signals to later tests.
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, &now);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  // The kernel's masks, one bit per signal. Only the test's own three are
  // judged in the ignored set: the runner may start the tests with signals
  // ignored that the C library keeps for itself, which no process can reset.
  const std::string status = r["stdout"];
  // Skips the newline, the name, the colon and the tab (name length plus 3) and reads 16
  // hexadecimal digits. A missing field gives all bits set, so the comparison with zero fails
  // instead of passing unnoticed.
  const auto mask = [&](const std::string& name) -> unsigned long long {
    const auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  // Signal n is bit n-1: SIGPIPE, 13 on Linux, is bit 12, or 0x1000.
  const auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0ULL) << status;
  EXPECT_EQ(mask("SigCgt"), 0ULL) << status;
  // exec resets handled signals to their default by itself, but ignored signals and the blocked
  // mask carry over, so the service has to clear those two when it starts a tool.
  EXPECT_EQ(mask("SigIgn") & (bit(SIGPIPE) | bit(SIGUSR1) | bit(SIGUSR2)), 0ULL) << status;
  // The caller's own block on SIGUSR2 must survive the call, and a signal it had not blocked must
  // not be left blocked.
  EXPECT_EQ(sigismember(&now, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0);
}

TEST_F(ProcessTest, SpawnStreamsLinesInOrderThenTerminated) {
  // Covers three line endings: a newline, a carriage return with newline, which is stripped whole,
  // and a last line with no newline, which must still be delivered.
  install("yt-dlp",
          "echo progress 1\necho err 1 >&2\nprintf 'progress 2\\r\\n'\necho err 2 >&2\n"
          "printf 'progress 3'\nprintf 'err 3' >&2\nexit 7");
  auto channel = std::make_shared<Collector>();
  Json pid = ok("process.spawn", {{"program", "yt-dlp"}, {"args", {"x"}}}, channel);
  ASSERT_TRUE(pid.is_number_integer());
  EXPECT_GT(pid.get<int>(), 0);

  auto messages = channel->wait_end();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), (Json{{"event", "Terminated"}, {"payload", {{"code", 7}, {"signal", nullptr}}}}));
  // Each stream keeps its order; the two may interleave in any way.
  EXPECT_EQ(lines_of(messages, "Stdout"), (std::vector<std::string>{"progress 1", "progress 2", "progress 3"}));
  EXPECT_EQ(lines_of(messages, "Stderr"), (std::vector<std::string>{"err 1", "err 2", "err 3"}));
  // Three lines from each stream and one Terminated event, so no empty line or second ending
  // slipped in.
  EXPECT_EQ(messages.size(), 7u);
  // Terminated means reaped: no zombie is left behind.
  EXPECT_TRUE(reaped(pid.get<int>()));
}

TEST_F(ProcessTest, ManyLinesAndLongLinesArriveWhole) {
  install("yt-dlp",
          "i=0; while [ $i -lt 2000 ]; do echo \"line $i\"; i=$((i+1)); done\n"
          "head -c 200000 /dev/zero | tr '\\0' 'a'");
  auto channel = std::make_shared<Collector>();
  ok("process.spawn", {{"program", "yt-dlp"}}, channel);
  auto out = lines_of(channel->wait_end(), "Stdout");
  // The 2000 numbered lines and the final run of 200000 letters, which has no newline. That run
  // exceeds the usual 64 KiB pipe buffer on Linux, so it has to be put together from several
  // reads.
  ASSERT_EQ(out.size(), 2001u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(out[i], "line " + std::to_string(i));
  EXPECT_EQ(out.back(), std::string(200000, 'a'));
}

TEST_F(ProcessTest, KillEndsTheWholeGroupOnceOnly) {
  // The tool starts a helper of its own (as yt-dlp starts ffmpeg).
  install("yt-dlp", "sleep 30 &\necho $!\nwait");
  auto channel = std::make_shared<Collector>();
  Json pid = ok("process.spawn", {{"program", "yt-dlp"}}, channel);
  // The first line is the helper's pid, so once it has arrived the helper exists and the kill has
  // a group of two to end.
  auto first = channel->wait_count(1);
  ASSERT_EQ(first.size(), 1u);
  const pid_t helper = std::stoi(first[0]["payload"].get<std::string>());

  ok("process.kill", {{"pid", pid}});
  auto messages = channel->wait_end(5s);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            (Json{{"event", "Terminated"}, {"payload", {{"code", nullptr}, {"signal", SIGKILL}}}}));
  // The helper is a child of the tool, not of this program, so waitpid cannot tell its state. It
  // is polled through /proc, where a zombie also counts as gone.
  EXPECT_TRUE(eventually([&] { return process_gone(helper); }));

  // Ended, never spawned, or not a pid at all: refused.
  EXPECT_FALSE(call("process.kill", {{"pid", pid}}).ok());
  EXPECT_FALSE(call("process.kill", {{"pid", ::getpid()}}).ok());
  // To the system call, 0 means the caller's own process group and -1 every process it may signal,
  // so passing either on would hit the tests themselves.
  EXPECT_FALSE(call("process.kill", {{"pid", 0}}).ok());
  EXPECT_FALSE(call("process.kill", {{"pid", -1}}).ok());
  EXPECT_FALSE(call("process.kill", {{"pid", "1"}}).ok());
  EXPECT_FALSE(call("process.kill", Json::object()).ok());
}

TEST_F(ProcessTest, OnlyTheTwoToolsByExactName) {
  install("yt-dlp", "echo ran");
  install("ffmpeg", "echo ran");
  // A runnable file named sh is really there, so its refusal comes from the name and not from a
  // missing file.
  install("sh", "echo ran");
  // The explicit length 7 keeps the NUL byte in the string. Treated as a C string that name would
  // equal "ffmpeg", so the comparison must cover the full length.
  const std::vector<std::string> names = {"sh", "/bin/sh", "../bin/yt-dlp", "bin/yt-dlp", "./yt-dlp", "yt-dlp ", " yt-dlp",
        "YT-DLP", "Ffmpeg", "yt-dlp.exe", "yt_dlp", "ffprobe", "", "yt-dlp\n",
        std::string("ffmpeg\0", 7), (bin / "yt-dlp").string()};
  for (const auto& name : names) {
    for (const char* command : {"process.execute", "process.spawn"}) {
      auto r = call(command, {{"program", name}}, std::make_shared<Collector>());
      ASSERT_FALSE(r.ok()) << command << " ran " << name;
      EXPECT_EQ(r.error().message, "program not allowed on the configured shell scope: " + name);
    }
  }
  // Shows that the installed scripts do run under an allowed name, so the refusals above are not
  // due to a broken set-up.
  EXPECT_EQ(ok("process.execute", {{"program", "ffmpeg"}})["stdout"], "ran\n");
}

TEST_F(ProcessTest, StartFailuresAndBadArguments) {
  // Not installed yet: the system's error, from both calls.
  auto r = call("process.execute", {{"program", "ffmpeg"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
  // A failed start has to come back in the reply to spawn itself, not only as a later event on the
  // channel.
  r = call("process.spawn", {{"program", "ffmpeg"}}, std::make_shared<Collector>());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;

  // Present but not executable.
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\necho hi\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  r = call("process.execute", {{"program", "ffmpeg"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("Permission denied"), std::string::npos) << r.error().message;

  // The tool is now present and runnable, so the failures below cannot come from a missing
  // program.
  install("yt-dlp", "pwd");
  EXPECT_FALSE(call("process.spawn", {{"program", "yt-dlp"}}).ok()) << "spawn without a channel";
  // Program arguments end at the first NUL, so "a\0b" would reach the tool as "a" and is refused
  // instead. A non-empty env and clearEnv are refused as well, though the empty env object used
  // further down is accepted.
  const Json bad[] = {
      {{"program", "yt-dlp"}, {"args", "-v"}},
      {{"program", "yt-dlp"}, {"args", {"-v", 3}}},
      {{"program", "yt-dlp"}, {"args", {std::string("a\0b", 3)}}},
      {{"program", "yt-dlp"}, {"options", "cwd"}},
      {{"program", "yt-dlp"}, {"options", {{"env", {{"LD_PRELOAD", "/tmp/x.so"}}}}}},
      {{"program", "yt-dlp"}, {"options", {{"clearEnv", true}}}},
      {{"program", 5}},
      Json::array(),
  };
  for (const auto& args : bad) EXPECT_FALSE(call("process.execute", args).ok()) << args.dump();

  // A working directory must be inside the application's directories, and
  // not among the tools (relative output would land there).
  for (const std::string refused : {(top / "outside").string(), bin.string()}) {
    r = call("process.execute", {{"program", "yt-dlp"}, {"options", {{"cwd", refused}}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "forbidden path: " + refused);
  }
  const fs::path work = ctx.dirs.local_data / "audio";
  fs::create_directories(work);
  Json here = ok("process.execute",
                 {{"program", "yt-dlp"}, {"options", {{"cwd", work.string()}, {"env", Json::object()}}}});
  EXPECT_EQ(here["stdout"], work.string() + "\n");
}

TEST_F(ProcessTest, ShutdownEndsWhatIsStillRunningAndLeavesNoZombie) {
  // With exec the spawned process itself becomes sleep, and the "started" line tells the test that
  // both tools are running before shutdown is called.
  install("yt-dlp", "echo started\nexec sleep 30");
  auto a = std::make_shared<Collector>();
  auto b = std::make_shared<Collector>();
  Json pa = ok("process.spawn", {{"program", "yt-dlp"}}, a);
  Json pb = ok("process.spawn", {{"program", "yt-dlp"}}, b);
  ASSERT_EQ(a->wait_count(1).size(), 1u);
  ASSERT_EQ(b->wait_count(1).size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  service->shutdown();
  // Far below the 30 seconds the tools would sleep, so shutdown must have ended them and not
  // waited them out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  for (auto* c : {a.get(), b.get()}) {
    auto m = c->wait_end(1s);
    EXPECT_EQ(m.back()["event"], "Terminated");
    EXPECT_EQ(m.back()["payload"]["signal"], SIGKILL);
  }
  for (const Json& pid : {pa, pb}) EXPECT_TRUE(reaped(pid.get<int>())) << pid;

  // Nothing may start after shutdown, or it would be left running. TearDown calls shutdown a
  // second time, so that has to be harmless.
  auto r = call("process.spawn", {{"program", "yt-dlp"}}, std::make_shared<Collector>());
  EXPECT_FALSE(r.ok());
}

TEST_F(ProcessTest, ToolsDieWithTheHost) {
  // A stand-in host in a child process spawns a tool and then dies without
  // any clean-up, as a crash would.
  install("yt-dlp", "exec sleep 30");
  const fs::path pid_file = top / "tool.pid";
  pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    CommandRegistry r;
    auto s = harmonela::register_process_service(r, ctx, any_arguments);
    auto channel = std::make_shared<Collector>();
    auto pid = s->spawn({{"program", "yt-dlp"}}, channel);
    if (pid.ok()) std::ofstream(pid_file) << pid.value().get<int>();
    ::_exit(pid.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(eventually([&] { return ::waitpid(host, &status, WNOHANG) == host; }));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  pid_t tool = 0;
  std::ifstream(pid_file) >> tool;
  ASSERT_GT(tool, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
}

}  // namespace
