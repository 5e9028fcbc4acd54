#pragma once
// Locks that hold across processes: every copy of the program takes `flock` on a lock file of
// its own beside the files it guards. The guarded file itself cannot serve, since it is
// replaced by a rename: a copy waiting on the old file would get a lock nobody else takes.
#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include "core/result.h"

namespace vh {

struct LockError {
  bool busy = false;  // another process still held it when the patience ran out
  std::string text;
};

// An exclusive lock on a lock file. Going out of scope removes the lock file, then releases it;
// a copy that was waiting on the removed file sees that and locks the one at the path instead,
// so no lock files stay behind in the directory the agent shares with us.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), remove_(std::exchange(other.remove_, std::string())) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

 private:
  friend std::expected<FileLock, LockError> lock_file(const std::string&, std::chrono::milliseconds);
  FileLock(int fd, std::string remove) : fd_(fd), remove_(std::move(remove)) {}
  void release();
  int fd_ = -1;
  std::string remove_;  // the path to remove before the release; empty when not locked
};

// Takes the lock on `path`, creating it (0600) and its missing directories (0700). While
// another process holds it, tries again for up to `patience` (zero: answers busy at once). A
// path that is not a regular file (a directory, a FIFO, a link) fails at once with
// "不是普通文件: {path}". When the lock file cannot be made or locked at all (its directory
// cannot be made or written, a file system without locks) the answer is a lock that holds
// nothing, with a warning: the caller's own write there then fails with its own error, or the
// copies are no worse off than without a lock file.
std::expected<FileLock, LockError> lock_file(const std::string& path, std::chrono::milliseconds patience);

// "{dir}/.{name}.lock", the lock file that guards `path`.
std::string lock_file_path_for(const std::string& path);

// How long an edit waits for another copy of the program to finish its own: edits take
// milliseconds, so running out means that copy hangs.
constexpr std::chrono::milliseconds kEditLockPatience{10000};

// The process's mutex, then the lock file every copy takes, held together for one
// read-change-write. The mutex keeps the threads of this process from polling the lock file.
struct EditLock {
  std::unique_lock<std::mutex> local;
  FileLock across;
};
// The error is the LockError's text; a busy lock file reads "等待其他进程释放 {path} 超时".
Result<EditLock> lock_for_edit(std::mutex& local, const std::string& lock_path,
                               std::chrono::milliseconds patience = kEditLockPatience);

}  // namespace vh
