/*
 * Runs queued tasks on detached threads, with the queue and the thread counts under one mutex.
 */
#include "runtime/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace harmonela {

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads)
    : min_threads_(min_threads == 0 ? 1 : min_threads),
      max_threads_(max_threads < min_threads ? min_threads : max_threads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads_; ++i) spawn_locked();
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  // Detached threads cannot be joined, so the count reaching zero stands in for it.
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::spawn_locked() {
  ++threads_;
  std::thread([this] { worker_loop(); }).detach();
}

void WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
  // A notified worker counts as idle until it wakes, so idle threads are measured against the
  // queue: with one idle, a second quick submit sees 1 < 2 and starts a thread.
  if (idle_ < queue_.size() && threads_ < max_threads_) spawn_locked();
  cv_.notify_one();
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke && threads_ > min_threads_) break;  // idle too long
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Runs unlocked so that other workers go on; an exception leaving the task would end the
    // process.
    task();
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace harmonela
