#pragma once
// Runs the two external tools the interface may use, yt-dlp and ffmpeg, from
// the application's local data directory: argument lists passed straight to
// the program (never through a shell), standard input empty, output
// collected (execute) or streamed line by line on the call's channel (spawn).
//
// Every child runs in its own process group, is reaped by the service, and
// is killed when the host dies (the kernel's parent-death signal) or when
// shutdown() runs, so no zombie and no orphan outlives the application.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/registry.hpp"
#include "runtime/service_context.hpp"
#include "services/process/command_shapes.hpp"
#include "services/fs/fs_scope.hpp"

namespace harmonela {

// Whether `program` may run with `args`: the priority it runs at, or the
// permission error. The application's rule is CommandShapes (only the
// interface's own jobs).
using ArgumentRule =
    std::function<Result<JobPriority>(std::string_view program, const std::vector<std::string>& args)>;

class ProcessService {
 public:
  // Programs run from bin_dir/<name>; a working directory must pass `scope`,
  // the argument list `rule`.
  ProcessService(std::filesystem::path bin_dir, FsScope scope, ArgumentRule rule);
  ~ProcessService();  // shutdown()
  ProcessService(const ProcessService&) = delete;
  ProcessService& operator=(const ProcessService&) = delete;

  // `program`, `args`, `options` → {code, signal, stdout, stderr} once the
  // program has ended.
  Result<Json> execute(const Json& args);
  // The same arguments → the process id at once; then on `channel`
  // {"event":"Stdout"|"Stderr","payload":line} in order, and finally
  // {"event":"Terminated","payload":{"code","signal"}} or
  // {"event":"Error","payload":text}.
  Result<Json> spawn(const Json& args, ChannelPtr channel);
  // `pid` of a spawned process that is still running → ends its group.
  Result<Json> kill(const Json& args);

  // Kills every child still running and waits (briefly) for the service's
  // threads to finish; later calls are refused. Safe to call more than once.
  void shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Registers process.execute, process.spawn and process.kill, which run only
// the interface's jobs (CommandShapes of the context's directories). Keep the
// answer to call shutdown() when the application ends.
std::shared_ptr<ProcessService> register_process_service(CommandRegistry& registry,
                                                         ServiceContext& context);
// The same with another argument rule: for tests that run stand-in programs.
std::shared_ptr<ProcessService> register_process_service(CommandRegistry& registry,
                                                         ServiceContext& context, ArgumentRule rule);

}  // namespace harmonela
