#include "core/work_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vh {
namespace {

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

}  // namespace
}  // namespace vh
