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
  // Handing work round all idle threads in turn would keep every spare's idle clock from ever
  // reaching `keep_alive`: the threads that stay take it first.
  auto& idle = idle_core_.empty() ? idle_spare_ : idle_core_;
  if (!idle.empty()) {
    Waiter* waiter = idle.back();
    idle.pop_back();
    waiter->task = std::move(task);
    waiter->handed = true;
    last_progress_ = std::chrono::steady_clock::now();
    waiter->wake.notify_one();
    return;
  }
  bool was_empty = queue_.empty();
  queue_.push_back(std::move(task));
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
    std::function<void()> task;
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      last_progress_ = std::chrono::steady_clock::now();
    } else {
      Waiter me;
      auto& idle = is_core ? idle_core_ : idle_spare_;
      idle.push_back(&me);
      auto handed = [&] { return me.handed; };
      if (is_core) {
        me.wake.wait(lock, handed);
      } else if (!me.wake.wait_for(lock, options_.keep_alive, handed)) {
        std::erase(idle, &me);
        --threads_;
        return;
      }
      task = std::move(me.task);
    }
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
    monitor_wake_.wait(lock, [&] { return !queue_.empty(); });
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
  return {threads_, idle_core_.size() + idle_spare_.size(), queue_.size()};
}

}  // namespace vh
