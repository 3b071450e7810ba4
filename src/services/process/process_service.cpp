#include "services/process/process_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#ifdef __linux__
#include <sched.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "services/fs/fs_service.hpp"
#include "services/process/command_shapes.hpp"

extern char** environ;

namespace harmonela {

struct ProcessService::State {
  State(std::filesystem::path bin, FsScope s, ArgumentRule r)
      : bin_dir(std::move(bin)), scope(std::move(s)), rule(std::move(r)) {}

  const std::filesystem::path bin_dir;
  const FsScope scope;
  const ArgumentRule rule;

  std::mutex mu;
  std::condition_variable threads_done;
  // Children started and not yet reaped. While a child is listed its pid
  // (and so its process group id) cannot be reused, which makes signalling
  // the group safe.
  std::map<pid_t, bool /*killable by the interface*/> children;
  int live_threads = 0;
  bool shutting_down = false;
};

namespace {

using State = ProcessService::State;

constexpr const char* kPrograms[] = {"yt-dlp", "ffmpeg"};

struct Launch {
  std::string path;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  bool background = false;
};

// Background jobs yield the processor to everything else of the computer.
constexpr int kBackgroundNice = 10;

struct Started {
  pid_t pid;
  int out_fd;
  int err_fd;
};

struct Exit {
  Json code;
  Json signal;
};

Error os_error(const std::string& what, int err) {
  return make_error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Tool output is meant to be UTF-8 but may carry anything (a file name in
// another encoding, a cut multi-byte sequence). Each byte that does not
// start a well-formed sequence becomes U+FFFD, so the text always encodes.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    }
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char lim_lo = k == 1 ? lo : 0x80, lim_hi = k == 1 ? hi : 0xBF;
      ok = s[i + k] >= lim_lo && s[i + k] <= lim_hi;
    }
    if (ok) {
      out.append(in.data() + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

Result<Launch> parse_launch(const State& state, const Json& args) {
  auto program = arg_string(args, "program");
  if (!program) return program.error();
  bool allowed = false;
  for (const char* p : kPrograms) allowed = allowed || program.value() == p;
  if (!allowed)
    return make_error("program not allowed on the configured shell scope: " + program.value());

  Launch launch;
  launch.path = (state.bin_dir / program.value()).string();
  launch.argv.push_back(launch.path);
  auto list = args.find("args");
  if (list != args.end() && !list->is_null()) {
    if (!list->is_array()) return make_error("invalid args: `args` must be a list of text");
    for (const auto& a : *list) {
      if (!a.is_string()) return make_error("invalid args: `args` must be a list of text");
      auto text = a.get<std::string>();
      if (text.find('\0') != std::string::npos)
        return make_error("invalid args: an argument holds a NUL byte");
      launch.argv.push_back(std::move(text));
    }
  }
  // Refused before anything starts, and whatever the options below say.
  const std::vector<std::string> given(launch.argv.begin() + 1, launch.argv.end());
  auto priority = state.rule(program.value(), given);
  if (!priority) return priority.error();
  launch.background = priority.value() == JobPriority::kBackground;

  auto options = args.find("options");
  if (options != args.end() && !options->is_null()) {
    if (!options->is_object()) return make_error("invalid args: `options` must be an object");
    auto cwd = options->find("cwd");
    if (cwd != options->end() && !cwd->is_null()) {
      if (!cwd->is_string()) return make_error("invalid args: `options.cwd` must be text");
      auto checked = state.scope.check(cwd->get<std::string>());
      if (!checked) return checked.error();
      launch.cwd = checked.value().string();
    }
    // The tools run with the host's environment; a caller may not change it
    // (a variable such as LD_PRELOAD would run other code).
    auto env = options->find("env");
    if (env != options->end() && !env->is_null() && !(env->is_object() && env->empty()))
      return make_error("environment changes are not allowed for " + program.value());
    auto clear = options->find("clearEnv");
    if (clear != options->end() && clear->is_boolean() && clear->get<bool>())
      return make_error("environment changes are not allowed for " + program.value());
  }
  return launch;
}

// Only async-signal-safe calls between the child's start and exec: the host
// has other threads, and their locks may be held at that moment. On Linux the
// child also shares the host's memory until exec: it writes nothing but its
// own stack (and errno, which the suspended calling thread ignores).
[[noreturn]] void exec_child(const Launch& launch, char* const* argv, pid_t parent, int in_fd,
                             int out_fd, int err_fd, int report_fd) {
  ::setpgid(0, 0);
#ifdef __linux__
  // Dies with the thread that started it (which outlives the child), so a
  // crash of the host takes the tool with it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  // Ignored signals and the blocked mask survive exec; the tool should start
  // with the defaults (a write to a closed pipe must end it, for example).
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  for (int fd = 0; fd < 3; ++fd) ::fcntl(fd, F_SETFD, 0);
  if (launch.background) ::setpriority(PRIO_PROCESS, 0, kBackgroundNice);
  if (launch.cwd && ::chdir(launch.cwd->c_str()) != 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  // Descriptors of the host opened without close-on-exec stay out of the tool.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
  ::execve(launch.path.c_str(), argv, environ);
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

struct ChildSetup {
  const Launch& launch;
  char* const* argv;
  pid_t parent;
  int in_fd, out_fd, err_fd, report_fd;
};

// Starts the child running exec_child; the child's pid, or -1 with errno.
pid_t start_process(const ChildSetup& setup) {
#ifdef __linux__
  // As posix_spawn does: the child borrows the host's memory instead of a
  // copy of it, and the calling thread waits, suspended, until the child has
  // exec'd or failed. A fork copies the page tables of this large process,
  // and every other thread meets copy-on-write faults until the exec: tens
  // of milliseconds per tool start on a busy machine.
  constexpr std::size_t kStackSize = 128 * 1024;
  std::unique_ptr<char[]> stack(new char[kStackSize]);
  // No handler of the host may run in the child on the shared memory; the
  // child sets every signal to its default before it unblocks them.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(
      +[](void* p) -> int {
        const auto& s = *static_cast<const ChildSetup*>(p);
        exec_child(s.launch, s.argv, s.parent, s.in_fd, s.out_fd, s.err_fd, s.report_fd);
      },
      stack.get() + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildSetup*>(&setup));
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = e;
  return pid;
#else
  const pid_t pid = ::fork();
  if (pid == 0)
    exec_child(setup.launch, setup.argv, setup.parent, setup.in_fd, setup.out_fd, setup.err_fd, setup.report_fd);
  return pid;
#endif
}

Result<Started> start_child(State& state, const Launch& launch, bool killable) {
  {
    std::lock_guard lock(state.mu);
    if (state.shutting_down) return make_error("the process service has shut down");
  }
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &report[0], &report[1], &devnull})
      close_fd(*fd);
  };
  if (devnull < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return os_error("failed to start '" + launch.path + "'", e);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = start_process({launch, argv.data(), parent, devnull, out[1], err[1], report[1]});
  if (pid < 0) {
    int e = errno;
    cleanup();
    return os_error("failed to start '" + launch.path + "'", e);
  }

  ::setpgid(pid, pid);  // also done by the child (before this, when it borrowed the memory)
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  close_fd(devnull);

  // The report pipe closes on a successful exec, or carries the errno.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    return os_error("failed to start '" + launch.path + "'", child_errno);
  }

  {
    std::lock_guard lock(state.mu);
    state.children[pid] = killable;
    // shutdown() ran while this child was starting: it is ended at once and
    // reaped like any other.
    if (state.shutting_down) ::kill(-pid, SIGKILL);
  }
  return Started{pid, out[0], err[0]};
}

// Reads both streams to their ends, handing each chunk on with its stream
// (0 stdout, 1 stderr). Answers 0, or the errno of a failed read.
int pump(int out_fd, int err_fd, const std::function<void(int, const char*, std::size_t)>& sink) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_streams = 2;
  char buf[64 * 1024];
  while (open_streams > 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno;
      if (n == 0) {
        fds[k].fd = -1;
        --open_streams;
        continue;
      }
      sink(k, buf, static_cast<std::size_t>(n));
    }
  }
  return 0;
}

// Waits for the child's end without reaping it first, so that kill() never
// signals a reused pid: the entry leaves the list and the zombie is reaped
// under the same lock.
Exit reap(State& state, pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(state.mu);
    state.children.erase(pid);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Exit exit{nullptr, nullptr};
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

void kill_group(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Cuts one stream into lines: split at "\n", the "\n" and a "\r" before it
// removed; what is left at the end of the stream is a line too.
class LineSplitter {
 public:
  template <class Emit>
  void feed(const char* data, std::size_t size, Emit&& emit) {
    buf_.append(data, size);
    std::size_t start = 0;
    std::size_t nl;
    while ((nl = buf_.find('\n', scan_)) != std::string::npos) {
      std::size_t end = nl;
      if (end > start && buf_[end - 1] == '\r') --end;
      emit(std::string_view(buf_).substr(start, end - start));
      start = nl + 1;
      scan_ = start;
    }
    buf_.erase(0, start);
    scan_ = buf_.size();
  }
  template <class Emit>
  void finish(Emit&& emit) {
    if (buf_.empty()) return;
    std::string_view rest(buf_);
    if (rest.back() == '\r') rest.remove_suffix(1);
    emit(rest);
    buf_.clear();
    scan_ = 0;
  }

 private:
  std::string buf_;
  std::size_t scan_ = 0;
};

void stream_to_channel(State& state, const Started& child, const ChannelPtr& channel) {
  // A channel that stops accepting messages must not stop the draining and
  // reaping of the child.
  auto send = [&](Json message) {
    try {
      channel->send(std::move(message));
    } catch (...) {
    }
  };
  LineSplitter lines[2];
  const char* names[2] = {"Stdout", "Stderr"};
  auto emit_to = [&](int k) {
    return [&, k](std::string_view line) {
      send(Json{{"event", names[k]}, {"payload", utf8_lossy(line)}});
    };
  };
  int failed = pump(child.out_fd, child.err_fd, [&](int k, const char* data, std::size_t n) {
    lines[k].feed(data, n, emit_to(k));
  });
  ::close(child.out_fd);
  ::close(child.err_fd);
  if (failed) {
    kill_group(child.pid);
    reap(state, child.pid);
    send(Json{{"event", "Error"},
                       {"payload", "failed to read the process output: " +
                                       std::string(std::strerror(failed))}});
    return;
  }
  for (int k = 0; k < 2; ++k) lines[k].finish(emit_to(k));
  Exit exit = reap(state, child.pid);
  send(Json{{"event", "Terminated"},
                     {"payload", Json{{"code", exit.code}, {"signal", exit.signal}}}});
}

template <class F>
Result<Json> guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

ProcessService::ProcessService(std::filesystem::path bin_dir, FsScope scope, ArgumentRule rule)
    : state_(std::make_shared<State>(std::move(bin_dir), std::move(scope), std::move(rule))) {}

ProcessService::~ProcessService() { shutdown(); }

Result<Json> ProcessService::execute(const Json& args) {
  auto launch = parse_launch(*state_, args);
  if (!launch) return launch.error();
  // The calling thread starts, waits and reaps, so it outlives the child as
  // the parent-death signal requires.
  auto started = start_child(*state_, launch.value(), false);
  if (!started) return started.error();
  const Started child = started.value();
  std::string output[2];
  int failed = pump(child.out_fd, child.err_fd, [&](int k, const char* data, std::size_t n) {
    output[k].append(data, n);
  });
  ::close(child.out_fd);
  ::close(child.err_fd);
  if (failed) kill_group(child.pid);
  Exit exit = reap(*state_, child.pid);
  if (failed)
    return os_error("failed to read the output of '" + launch.value().path + "'", failed);
  return Json{{"code", exit.code},
              {"signal", exit.signal},
              {"stdout", utf8_lossy(output[0])},
              {"stderr", utf8_lossy(output[1])}};
}

Result<Json> ProcessService::spawn(const Json& args, ChannelPtr channel) {
  if (!channel) return make_error("spawn needs a channel for the process output");
  auto launch = parse_launch(*state_, args);
  if (!launch) return launch.error();

  // A thread of its own starts the child, streams its output and reaps it;
  // being the starting thread, it keeps the parent-death link for the whole
  // life of the child.
  auto started = std::make_shared<std::promise<Result<pid_t>>>();
  auto answer = started->get_future();
  {
    std::lock_guard lock(state_->mu);
    ++state_->live_threads;
  }
  auto state = state_;
  try {
    std::thread([state, launch = std::move(launch).value(), channel, started] {
      try {
        auto child = start_child(*state, launch, true);
        if (!child) {
          started->set_value(child.error());
        } else {
          started->set_value(child.value().pid);
          stream_to_channel(*state, child.value(), channel);
        }
      } catch (...) {
        // Only a failure before the start gets here; the caller's wait then
        // ends with a broken promise, answered as an error.
      }
      std::lock_guard lock(state->mu);
      --state->live_threads;
      state->threads_done.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard lock(state_->mu);
    --state_->live_threads;
    return make_error(std::string("failed to start a process thread: ") + e.what());
  }
  auto pid = answer.get();
  if (!pid) return pid.error();
  return Json(pid.value());
}

Result<Json> ProcessService::kill(const Json& args) {
  auto pid = arg_int(args, "pid");
  if (!pid) return pid.error();
  std::lock_guard lock(state_->mu);
  auto it = pid.value() > 0 ? state_->children.find(static_cast<pid_t>(pid.value()))
                            : state_->children.end();
  if (it == state_->children.end() || !it->second)
    return make_error("no running process with id " + std::to_string(pid.value()) +
                      " was spawned by this application");
  kill_group(it->first);
  return Json(nullptr);
}

void ProcessService::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->shutting_down = true;
  for (const auto& [pid, killable] : state_->children) kill_group(pid);
  // A killed group closes its pipes at once; a tool that handed its output
  // to a process outside its group is not waited for beyond this.
  state_->threads_done.wait_for(lock, std::chrono::seconds(2),
                                [&] { return state_->live_threads == 0; });
}

std::shared_ptr<ProcessService> register_process_service(CommandRegistry& registry,
                                                         ServiceContext& context) {
  return register_process_service(
      registry, context,
      [shapes = CommandShapes(context.dirs)](std::string_view program, const std::vector<std::string>& args) {
        return shapes.check(program, args);
      });
}

std::shared_ptr<ProcessService> register_process_service(CommandRegistry& registry,
                                                         ServiceContext& context, ArgumentRule rule) {
  auto service = std::make_shared<ProcessService>(tools_dir(context.dirs),
                                                  app_fs_scope(context.dirs), std::move(rule));
  registry.begin_service("process");
  registry.add("process.execute", [service](const Call& call) {
    return guarded([&] { return service->execute(call.args); });
  });
  registry.add("process.spawn", [service](const Call& call) {
    return guarded([&] { return service->spawn(call.args, call.channel); });
  });
  registry.add("process.kill", [service](const Call& call) {
    return guarded([&] { return service->kill(call.args); });
  });
  return service;
}

}  // namespace harmonela
