#pragma once
// Every interface call runs here, never on the main thread. Calls may block
// for minutes (a download, a child process), so the pool grows while all of
// its threads are busy and lets idle threads go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace harmonela {

class WorkerPool {
 public:
  // `on_settled`, when given, runs on a worker once the pool has had no call
  // for `settle_delay` after running some: the place to hand back what a
  // burst of calls freed (see `release_freed_memory`).
  explicit WorkerPool(std::size_t min_threads = 4, std::size_t max_threads = 64,
                      std::function<void()> on_settled = {},
                      std::chrono::milliseconds settle_delay = std::chrono::seconds(1));
  ~WorkerPool();  // finishes queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void worker_loop();
  void spawn_locked();
  bool all_idle_locked() const { return queue_.empty() && idle_ == threads_; }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t min_threads_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::function<void()> on_settled_;
  std::chrono::milliseconds settle_delay_;
  bool ran_since_settled_ = false;  // a call has run since `on_settled_` last did
  bool settling_ = false;           // one idle worker is waiting out the delay
};

// Returns to the system the free memory the allocator keeps: every thread
// that ran a call has an arena of its own, and each keeps the pages of the
// largest answers it built (a whole library's rows, a sync's statements)
// long after they were freed.
void release_freed_memory();

}  // namespace harmonela
