#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vh {
namespace {

using std::chrono::milliseconds;

// Polls `figures().threads` (while `between` runs each round) until it is `want` or a generous
// deadline passes; answers the last count seen.
template <typename F>
size_t wait_for_threads(WorkPool& pool, size_t want, milliseconds step, F between) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t threads = pool.figures().threads;
  while (threads != want && std::chrono::steady_clock::now() < deadline) {
    between();
    std::this_thread::sleep_for(step);
    threads = pool.figures().threads;
  }
  return threads;
}

// Tasks that block until released. The tasks share the gate, so it outlives a test that
// fails before releasing them.
class Blockers {
 public:
  ~Blockers() { release(); }
  void start(WorkPool& pool, int count) {
    for (int i = 0; i < count; ++i)
      pool.submit([gate = gate_] {
        std::unique_lock lock(gate->m);
        ++gate->running;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
      });
  }
  // Waits until `count` of them run at once.
  bool wait_running(int count) {
    std::unique_lock lock(gate_->m);
    return gate_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate_->running == count; });
  }
  void release() {
    {
      std::lock_guard lock(gate_->m);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }

 private:
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Short tasks that block anyway: once the queue stalls, the pool adds threads, so a waiting task
// still runs; the added threads end again after their keep-alive.
TEST(WorkPoolTest, GrowsWhenEveryThreadIsBlockedAndShrinksBack) {
  // Pools live as long as the process (their threads are detached).
  static WorkPool& pool = *new WorkPool(WorkPool::Options{.core = 2,
                                  .max_threads = 8,
                                  .grow_at_once = false,
                                  .stall = std::chrono::milliseconds(20),
                                  .keep_alive = std::chrono::milliseconds(100)});
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int blocked = 0, done = 0;
  for (int i = 0; i < 3; ++i)
    pool.submit([&] {
      std::unique_lock lock(m);
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
    });
  pool.submit([&] {
    std::lock_guard lock(m);
    ++done;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return blocked == 3 && done == 1; }))
        << blocked << " blocked, " << done << " done";
    open = true;
  }
  cv.notify_all();
  bool shrunk = false;
  for (int i = 0; i < 400 && !shrunk; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shrunk = pool.figures().threads == 2;
  }
  EXPECT_TRUE(shrunk) << pool.figures().threads << " threads";
}

// After a burst the page goes on polling: one short task many times per keep-alive. The threads
// added for the burst must still end after their keep-alive, whichever way they were added.
TEST(WorkPoolTest, SpareThreadsEndWhileASteadyTrickleOfTasksRuns) {
  struct Case {
    const char* name;
    size_t core;
    bool grow_at_once;
  };
  for (const Case& c : {Case{"grows after a stall", 2, false}, Case{"grows at once", 2, true},
                        Case{"no core threads", 0, true}}) {
    SCOPED_TRACE(c.name);
    // Never destroyed: its threads are detached.
    auto& pool = *new WorkPool(WorkPool::Options{.core = c.core,
                                                 .max_threads = 16,
                                                 .grow_at_once = c.grow_at_once,
                                                 .stall = milliseconds(20),
                                                 .keep_alive = milliseconds(300)});
    const int burst = 8;
    Blockers blockers;
    blockers.start(pool, burst);
    ASSERT_TRUE(blockers.wait_running(burst));
    ASSERT_GE(pool.figures().threads, size_t{burst});
    blockers.release();

    // Handed round all idle threads in turn, these would keep every one of them alive.
    auto poll = [&] { pool.submit([] {}); };
    // Without core threads the trickle keeps one thread busy.
    size_t expected = c.core == 0 ? 1 : c.core;
    size_t threads = wait_for_threads(pool, expected, milliseconds(20), poll);
    EXPECT_EQ(threads, expected) << pool.figures().idle << " idle";
  }
}

}  // namespace
}  // namespace vh
