#pragma once
// Every interface call runs here, never on the main thread. Calls may block
// for minutes (a download, a child process), so the pool grows while all of
// its threads are busy and lets idle threads go.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace harmonela {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t min_threads = 4, std::size_t max_threads = 64);
  ~WorkerPool();  // finishes queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> task);

 private:
  void worker_loop();
  void spawn_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t min_threads_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace harmonela
