#include "core/work_pool.h"

#include <system_error>
#include <thread>

namespace vh {

WorkPool::WorkPool(Options options) : options_(options) {
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (options_.core > options_.max_threads) options_.core = options_.max_threads;
}

void WorkPool::start_thread_locked(bool is_core) {
  std::thread([this, is_core] { worker_loop(is_core); }).detach();
  ++threads_;
  if (is_core) ++core_threads_;
}

void WorkPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(task));
  // Every waiting task has an idle thread that is about to take it.
  if (queue_.size() <= idle_) {
    work_ready_.notify_one();
    return;
  }
  try {
    if (core_threads_ < options_.core) return start_thread_locked(true);
    if (options_.grow_at_once && threads_ < options_.max_threads) return start_thread_locked(false);
  } catch (const std::system_error&) {
    if (threads_ == 0) {
      queue_.pop_back();
      throw;
    }
  }
  if (options_.grow_at_once) return;
  // The task waits behind busy threads: the monitor watches that the queue keeps moving.
  if (was_empty) last_progress_ = std::chrono::steady_clock::now();
  if (!monitor_running_) {
    try {
      std::thread([this] { monitor_loop(); }).detach();
      monitor_running_ = true;
    } catch (const std::system_error&) {
      // Without a monitor the busy threads still take the task when they are done.
    }
  } else {
    monitor_wake_.notify_one();
  }
}

void WorkPool::worker_loop(bool is_core) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool got = true;
    if (is_core) {
      work_ready_.wait(lock, [&] { return !queue_.empty(); });
    } else {
      got = work_ready_.wait_for(lock, options_.keep_alive, [&] { return !queue_.empty(); });
    }
    --idle_;
    if (!got) {
      --threads_;
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    last_progress_ = std::chrono::steady_clock::now();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks report their own failures; one that throws must not take the thread with it.
    }
    task = nullptr;
    lock.lock();
  }
}

void WorkPool::monitor_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Asleep while nothing waits: an idle pool costs no wake-ups.
    monitor_wake_.wait(lock, [&] { return !queue_.empty() && idle_ < queue_.size(); });
    auto stalled_at = last_progress_ + options_.stall;
    if (std::chrono::steady_clock::now() < stalled_at) {
      monitor_wake_.wait_until(lock, stalled_at);
      continue;
    }
    // No task has started for a whole stall period: every thread is blocked. One more thread
    // takes the next task; the clock restarts so it has time to do so.
    if (threads_ < options_.max_threads) {
      try {
        start_thread_locked(false);
      } catch (const std::system_error&) {
      }
    }
    last_progress_ = std::chrono::steady_clock::now();
  }
}

WorkPool::Figures WorkPool::figures() {
  std::lock_guard lock(mutex_);
  return {threads_, idle_, queue_.size()};
}

}  // namespace vh
