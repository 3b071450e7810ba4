/*
 * Runs submitted tasks on detached threads that share one mutex, a queue and the counts threads_
 * and idle_. A worker waits under the lock, runs its task without it, and calls the settle hook
 * once the whole pool has stayed quiet. With no threads to join, the destructor waits for threads_
 * to reach zero, which happens only after the queue is drained.
 */
#include "runtime/worker_pool.hpp"

#include <chrono>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace harmonela {

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, std::function<void()> on_settled,
                       std::chrono::milliseconds settle_delay)
    : min_threads_(min_threads == 0 ? 1 : min_threads),
      max_threads_(max_threads < min_threads ? min_threads : max_threads),
      on_settled_(std::move(on_settled)),
      settle_delay_(settle_delay) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) spawn_locked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::spawn_locked() {
  ++threads_;
  std::thread([this] { worker_loop(); }).detach();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // A woken worker counts as idle until it retakes the lock, but its task is still queued too:
  // with one idle and two queued, 1 < 2 starts another thread.
  if (idle_ < queue_.size() && threads_ < max_threads_) spawn_locked();
  cv_.notify_one();
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mu_);
  auto called = [&] { return stopping_ || !queue_.empty(); };
  for (;;) {
    ++idle_;
    if (on_settled_ && ran_since_settled_ && !settling_ && all_idle_locked()) {
      // The last worker to go idle waits out the delay; a call arriving in
      // the meantime (taken by this worker or another) puts it off.
      settling_ = true;
      bool woke = cv_.wait_for(lock, settle_delay_, called);
      settling_ = false;
      if (!woke && !stopping_ && all_idle_locked()) {
        ran_since_settled_ = false;
        // Not idle during the hook, so a submit meanwhile does not count on this worker.
        --idle_;
        lock.unlock();
        on_settled_();
        lock.lock();
        continue;
      }
    }
    bool woke = cv_.wait_for(lock, std::chrono::seconds(30), called);
    --idle_;
    if (!woke && threads_ > min_threads_) break;  // idle too long
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    ran_since_settled_ = true;
  }
  --threads_;
  // Notified with mu_ held, so the destructor cannot go on to destroy done_cv_ during this call.
  done_cv_.notify_all();
}

}  // namespace harmonela
