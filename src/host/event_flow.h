#pragma once
// Events on their way to the page, and the threads that wait for room among them.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vh::host {

// An event is on its way while it is queued for the main loop, handed to the page and not yet
// run there, or dropped (no page or no listener for it) and the main loop has not been idle
// since. A thread other than the main loop's waits while `limit` events are on their way: a
// program that floods its output then waits on its full pipe instead of the window queueing
// without end, and a flood nobody listens to cannot keep the main loop from its own work (the
// page's messages, a reload, drawing), which runs at a lower priority than queued events.
//
// A new document or a dead page process starts a new generation: scripts handed to the old page
// no longer count, whether their completions come late, with an error or never. Only the window
// going away lets every waiter through.
class EventFlow {
 public:
  explicit EventFlow(size_t limit) : limit_(limit) {}

  // Before queueing an event; with `wait`, first waits for room.
  void enter(bool wait) {
    std::unique_lock lock(mutex_);
    if (wait) room_.wait(lock, [&] { return has_room_locked(); });
    ++queued_;
  }

  // A script for the page is handed over: its generation, for evaluated().
  uint64_t evaluating() {
    std::lock_guard lock(mutex_);
    ++evaluating_;
    return generation_;
  }

  // A script handed over in `generation` has run (or failed).
  void evaluated(uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || evaluating_ == 0) return;
    --evaluating_;
    room_.notify_all();
  }

  // The main loop took a queued event; `handed` when it went to the page (after evaluating()).
  // True when the caller must arrange settle_dropped() for when the main loop is idle.
  bool dequeued(bool handed) {
    std::lock_guard lock(mutex_);
    if (queued_ > 0) --queued_;
    if (handed) {
      room_.notify_all();
      return false;
    }
    return dropped_++ == 0;
  }

  // The main loop has been idle: dropped events no longer count.
  void settle_dropped() {
    std::lock_guard lock(mutex_);
    dropped_ = 0;
    room_.notify_all();
  }

  // A new document or a dead page process.
  void new_page() {
    std::lock_guard lock(mutex_);
    ++generation_;
    evaluating_ = 0;
    room_.notify_all();
  }

  // The window is going away: nobody waits any more.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    room_.notify_all();
  }

  bool has_room() const {
    std::lock_guard lock(mutex_);
    return has_room_locked();
  }

 private:
  bool has_room_locked() const {
    return released_ || queued_ + evaluating_ + dropped_ < limit_;
  }

  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  size_t queued_ = 0;
  size_t evaluating_ = 0;
  size_t dropped_ = 0;
  uint64_t generation_ = 0;
  bool released_ = false;
};

}  // namespace vh::host
