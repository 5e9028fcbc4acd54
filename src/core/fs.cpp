#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace vh {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

std::string not_regular_text(const std::string& path) { return fmt::format("不是普通文件: {}", path); }

}  // namespace

Result<std::string> read_file(const std::string& path) {
  // A FIFO would block the open or the read until a writer comes, a device may never end:
  // look first, open without blocking, and look again at what was opened.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(not_regular_text(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error_text(errno));
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(not_regular_text(path));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {

// Follows a chain of symbolic links so the rename replaces the file, not the link.
std::string resolve_links(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return current;
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
      current = target;
    } else {
      size_t slash = current.rfind('/');
      current = slash == std::string::npos ? target : current.substr(0, slash + 1) + target;
    }
  }
  return current;
}

// ".{base}.tmp" followed by the 1 to 16 lower-case hex digits of one random 64-bit number.
bool is_temp_name(std::string_view name, std::string_view base) {
  if (base.empty() || name.size() < base.size() + 6 || name[0] != '.') return false;
  name.remove_prefix(1);
  if (!name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(".tmp")) return false;
  name.remove_prefix(4);
  if (name.empty() || name.size() > 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

int remove_stale_temp_files(const std::string& dir, const std::string& base, int min_age_seconds) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int dfd = ::dirfd(d);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!is_temp_name(e->d_name, base)) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer at work changes the file as it goes; one that died stops doing so.
    if (now.tv_sec - st.st_mtim.tv_sec < min_age_seconds) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

namespace {

// `follow`: a link at `path` is followed and the old file's owner kept where we may; otherwise
// the entry at `path` itself is replaced and the new file is simply ours.
Result<void> write_atomic(const std::string& path, const std::string& contents, mode_t new_mode,
                          ExistingMode existing, bool follow) {
  std::string target = follow ? resolve_links(path) : path;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

  mode_t mode = new_mode;
  struct stat st;
  bool existed = follow && ::stat(target.c_str(), &st) == 0;
  if (existed && existing == ExistingMode::keep) mode = st.st_mode & 07777;

  (void)remove_stale_temp_files(dir, base);

  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.tmp{:x}", dir, base, rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));

  auto abort_with = [&](int err) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(err));
  };
  size_t off = 0;
  while (off < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abort_with(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (existed) {
    // Keep the owner where we may (root editing a user's file); ignore failure.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
    }
  }
  if (::fsync(fd) != 0) return abort_with(errno);

  // The temporary stays 0600 until it is in place: a writer killed before the rename leaves no
  // copy that others may read, whatever mode the file itself has.
  auto placed = [&]() -> Result<void> {
    // The descriptor still names the file now in place.
    if (mode != 0600 && ::fchmod(fd, mode) != 0) {
    }
    ::close(fd);
    return {};
  };
  if (existing == ExistingMode::refuse) {
    // Put in place only where nothing is yet; link() where the file system lacks the flag.
    int r = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      r = ::link(tmp.c_str(), target.c_str());
      int e = errno;
      ::unlink(tmp.c_str());
      errno = e;
    }
    if (r != 0) return abort_with(errno);
    return placed();
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abort_with(errno);
  return placed();
}

}  // namespace

Result<void> write_file_atomic(const std::string& path, const std::string& contents, mode_t new_mode,
                               ExistingMode existing) {
  return write_atomic(path, contents, new_mode, existing, true);
}

Result<void> write_private_file_atomic(const std::string& path, const std::string& contents,
                                       ExistingMode existing) {
  if (existing == ExistingMode::keep) existing = ExistingMode::replace;
  return write_atomic(path, contents, 0600, existing, false);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  if (is_directory(path)) return {};
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (!is_directory(path)) return fail(os_error_text(ENOTDIR));
  return {};
}

}  // namespace vh
