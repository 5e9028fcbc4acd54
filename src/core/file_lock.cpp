#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/fs.h"
#include "core/log.h"

namespace vh {

namespace {

spdlog::logger& log() { return logger("veltrane_helper::core::file_lock"); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    remove_ = std::exchange(other.remove_, std::string());
  }
  return *this;
}

void FileLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: whoever locks the old file afterwards sees it is gone. Only while
  // the path still names our file: after a full uninstallation removed the directory, the file
  // there now is another copy's, held by it.
  struct stat held, now;
  if (!remove_.empty() && ::fstat(fd_, &held) == 0 && ::lstat(remove_.c_str(), &now) == 0 &&
      same_file(held, now))
    ::unlink(remove_.c_str());
  ::close(fd_);  // closing the last descriptor releases the flock
  fd_ = -1;
  remove_.clear();
}

std::string lock_file_path_for(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "." + path + ".lock";
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".lock";
}

std::expected<FileLock, LockError> lock_file(const std::string& path, std::chrono::milliseconds patience) {
  auto failed = [](std::string text, bool busy) { return std::unexpected(LockError{busy, std::move(text)}); };
  auto unlocked = [&](const std::string& why) {
    log().warn("无法锁定 {}，多个窗口同时修改时可能互相覆盖: {}", path, why);
    return FileLock();
  };
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = create_dir_all(path.substr(0, slash), 0700); !made) return unlocked(made.error());
  }
  const auto give_up = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds pause{1};
  // The holder removes the lock file before it lets go (a full uninstallation removes the whole
  // directory): the file this copy then locks may no longer be the one at `path`, and the next
  // copy would lock a new one beside it. So the lock only counts while `path` still names the
  // locked file; else it starts again.
  for (;;) {
    // Without blocking: a FIFO put there must not hold up the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
      int err = errno;
      if (err == EISDIR || err == ELOOP) return failed(fmt::format("不是普通文件: {}", path), false);
      return unlocked(os_error_text(err));
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return failed(fmt::format("不是普通文件: {}", path), false);
    }
    int err;
    do err = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    while (err == EINTR);
    if (err == 0) {
      struct stat now;
      if (::lstat(path.c_str(), &now) == 0 && same_file(now, opened)) return FileLock(fd, path);
      ::close(fd);
      continue;  // removed by the copy that held it: lock what is there now
    }
    ::close(fd);
    if (err != EWOULDBLOCK) return unlocked(os_error_text(err));
    auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return failed(fmt::format("等待其他进程释放 {} 超时", path), true);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{16});
  }
}

Result<EditLock> lock_for_edit(std::mutex& local, const std::string& lock_path, std::chrono::milliseconds patience) {
  EditLock lock{std::unique_lock(local), FileLock()};
  auto across = lock_file(lock_path, patience);
  if (!across) return fail(across.error().text);
  lock.across = std::move(*across);
  return lock;
}

}  // namespace vh
