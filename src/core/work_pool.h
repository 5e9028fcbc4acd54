#pragma once
// Worker threads that grow for blocking work (the command dispatcher runs its calls on two).
//
// A thread per task costs more than most tasks' work, and a fixed pool lets long tasks (an
// installation, a 15-second start) starve the short ones (the status polls). A WorkPool keeps a
// few threads for the common case and grows when its work would otherwise wait:
// - `core` threads are started on demand and kept;
// - with `grow_at_once`, a task that finds no idle thread gets a new one (up to `max_threads`);
// - otherwise a task waits in the queue, and when the queue makes no progress for `stall`
//   (every thread busy with something that blocks) one more thread is added, again and again,
//   up to `max_threads`;
// - threads beyond `core` end after `keep_alive` without work.
// A task goes straight to an idle thread when there is one: a core thread first, else the spare
// that became idle last. So a steady trickle of tasks (a page's polls) keeps reusing the same
// threads, and the spares it does not need still reach their keep-alive and end.
// Nothing runs while the pool is idle: no timer wakes up unless tasks are waiting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace vh {

class WorkPool {
 public:
  struct Options {
    size_t core = 4;
    size_t max_threads = 128;
    bool grow_at_once = false;
    std::chrono::milliseconds stall{20};
    std::chrono::milliseconds keep_alive{30000};
  };

  explicit WorkPool(Options options);
  // Pools live as long as the process (their threads are detached and wait on its members):
  // create them with `new` and never destroy them.
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `task`; it runs on one of the pool's threads. Throws std::system_error only when no
  // thread at all can be started for it.
  void submit(std::function<void()> task);

  struct Figures {
    size_t threads = 0;  // alive
    size_t idle = 0;     // waiting for work
    size_t queued = 0;   // tasks not yet started
  };
  Figures figures();

 private:
  void worker_loop(bool is_core);
  void monitor_loop();
  void start_thread_locked(bool is_core);

  // A thread waiting for work; `submit` hands it its next task.
  struct Waiter {
    std::condition_variable wake;
    std::function<void()> task;
    bool handed = false;
  };

  Options options_;
  std::mutex mutex_;
  std::condition_variable monitor_wake_;
  // Tasks that found no idle thread; while any wait here, no thread is idle.
  std::deque<std::function<void()>> queue_;
  // Idle threads, the one that became idle last at the back.
  std::vector<Waiter*> idle_core_;
  std::vector<Waiter*> idle_spare_;
  size_t threads_ = 0;
  size_t core_threads_ = 0;
  // When a task last started (or began to wait in an empty queue), as the monitor sees it.
  std::chrono::steady_clock::time_point last_progress_{};
  bool monitor_running_ = false;
};

}  // namespace vh
