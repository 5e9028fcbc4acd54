// Starting programs with posix_spawn. The child is described entirely by file actions and
// attributes prepared in the parent, so nothing runs between fork and exec but glibc's own code:
// descriptors 0-2 are set up, everything from 3 upwards is closed, SIGPIPE goes back to its
// default and the signal mask is cleared.
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/fs.h"

extern char** environ;

namespace vh {
namespace {

// Closes a descriptor unless it is -1, keeping errno.
void close_fd(int& fd) {
  if (fd >= 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fd = -1;
  }
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    return 0;
  }
};

std::string env_name(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  return eq ? std::string(entry, static_cast<size_t>(eq - entry)) : std::string(entry);
}

// The child's environment: the parent's, minus the removed and overridden names, plus the
// overrides (the last value given for a name wins).
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::pair<std::string, std::string>> overrides;
  for (const auto& [name, value] : options.env) {
    bool replaced = false;
    for (auto& o : overrides)
      if (o.first == name) {
        o.second = value;
        replaced = true;
      }
    if (!replaced) overrides.emplace_back(name, value);
  }
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string name = env_name(*e);
    bool skip = false;
    for (const auto& r : options.env_remove)
      if (r == name) skip = true;
    for (const auto& o : overrides)
      if (o.first == name) skip = true;
    if (!skip) out.emplace_back(*e);
  }
  for (const auto& [name, value] : overrides) {
    bool removed = false;
    for (const auto& r : options.env_remove)
      if (r == name) removed = true;
    if (!removed) out.push_back(name + "=" + value);
  }
  return out;
}

// The PATH the child will see.
std::string child_path(const std::vector<std::string>& envp) {
  std::string result;
  for (const auto& e : envp)
    if (e.rfind("PATH=", 0) == 0) result = e.substr(5);
  return result;
}

// Resolves the program the way the child's execvp would, against the child's PATH. A name found
// through a relative PATH entry is made absolute, since the child changes directory first.
Result<std::string> resolve_program(const ProcessOptions& options,
                                    const std::vector<std::string>& envp) {
  if (options.program.empty()) return fail(os_error_text(ENOENT));
  if (options.program.find('/') != std::string::npos) return options.program;
  auto found = find_in_path(options.program, child_path(envp));
  if (!found) return fail(os_error_text(ENOENT));
  if (!found->empty() && (*found)[0] != '/') {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) return std::string(buf) + "/" + *found;
  }
  return *found;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Where the child stands: in our process group, in a group of its own (so it can be stopped
// with all it starts), or in a session of its own (it outlives us).
enum class Grouping { ours, own_group, own_session };

// Starts the program. `stdio` is called to add the file actions for descriptors 0-2.
template <class StdioActions>
Result<pid_t> spawn(const ProcessOptions& options, Grouping grouping, StdioActions stdio) {
  std::vector<std::string> envp_storage = build_environment(options);
  auto program = resolve_program(options, envp_storage);
  if (!program) return fail(program.error());

  std::vector<std::string> argv_storage;
  argv_storage.reserve(options.args.size() + 1);
  argv_storage.push_back(options.program);
  for (const auto& a : options.args) argv_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envp_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnSetup setup;
  int rc = stdio(&setup.actions_);
  if (rc != 0) return fail(os_error_text(rc));
  if (options.cwd) {
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions_, options.cwd->c_str());
    if (rc != 0) return fail(os_error_text(rc));
  }
  rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (rc != 0) return fail(os_error_text(rc));

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty_mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (grouping == Grouping::own_session) flags |= POSIX_SPAWN_SETSID;
  if (grouping == Grouping::own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attr_, 0);  // a group named after the child
  }
  ::posix_spawnattr_setflags(&setup.attr_, flags);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program->c_str(), &setup.actions_, &setup.attr_, argv.data(),
                     envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status))
    s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    s.signal = WTERMSIG(status);
  return s;
}

Result<ExitStatus> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return decode_status(status);
    if (r < 0 && errno == EINTR) continue;
    return fail(os_error_text(errno));
  }
}

// A descriptor that becomes readable when the child ends, or -1 where the kernel has none.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until both reach end of file; poll keeps a child that fills one pipe while
// we wait on the other from blocking forever. Once the child itself has ended, a program it
// left running in the background may still hold the pipes: reading then goes on for `grace`
// at most. A child that has not ended by `bound` stops the reading.
enum class DrainEnd { closed, held, at_bound };
Result<DrainEnd> drain(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err,
                       std::chrono::milliseconds grace, std::optional<Clock::time_point> bound) {
  int pidfd = open_pidfd(pid);
  struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  std::optional<Clock::time_point> deadline;
  char buf[65536];
  Result<DrainEnd> result = DrainEnd::closed;
  while (open_count > 0) {
    int timeout = -1;
    bool at_bound = bound && !deadline;
    if (auto until = at_bound ? bound : deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
      if (left.count() <= 0) {
        result = at_bound ? DrainEnd::at_bound : DrainEnd::held;
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, 60000));
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(os_error_text(errno));
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // Past the bound the pipe is still read, so the program is not stalled, but not kept.
        size_t room = kMaxCapturedBytes - std::min(kMaxCapturedBytes, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      fds[2].fd = -1;  // the child has ended (it is reaped by the caller)
      deadline = Clock::now() + grace;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

// Waits up to `limit` for the child to end, without reaping it: its PID, and so its process
// group's id, stays ours until wait_for. False when it is still running.
bool wait_ended(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing of ours to wait for
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// How long a bounded program has to end after TERM before its group gets KILL.
constexpr std::chrono::milliseconds kTermGrace{2000};

// The process groups of the bounded runs still going. A group leaves this list before its
// leader is reaped, so a group id signalled from here is never one the system has reused.
std::mutex bounded_mutex;
std::vector<pid_t> bounded_groups;

void add_bounded(pid_t group) {
  std::lock_guard lock(bounded_mutex);
  bounded_groups.push_back(group);
}

void remove_bounded(pid_t group) {
  std::lock_guard lock(bounded_mutex);
  std::erase(bounded_groups, group);
}

}  // namespace

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> find_in_path(const std::string& name, const std::string& path_list) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    std::string dir =
        path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    start = colon == std::string::npos ? path_list.size() + 1 : colon + 1;
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<CapturedOutput> run_capture(const ProcessOptions& options) {
  Pipe out, err;
  if (int e = out.open()) return fail(os_error_text(e));
  if (int e = err.open()) return fail(os_error_text(e));
  const bool bounded = options.timeout.has_value();
  std::optional<Clock::time_point> bound;
  if (bounded) bound = Clock::now() + *options.timeout;
  auto pid = spawn(options, bounded ? Grouping::own_group : Grouping::ours,
                   [&](posix_spawn_file_actions_t* a) {
    int rc = ::posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(a, out.write, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(a, err.write, 2);
    return rc;
  });
  if (!pid) return fail(pid.error());
  if (bounded) add_bounded(*pid);
  close_fd(out.write);
  close_fd(err.write);

  CapturedOutput result;
  auto drained = drain(*pid, out.read, err.read, result.out, result.err, options.output_grace, bound);
  close_fd(out.read);
  close_fd(err.read);
  if (bounded) {
    // Both outputs closed does not mean the program ended: it too has until the bound.
    bool at_bound = drained && *drained == DrainEnd::at_bound;
    // A program it left behind still holding the outputs is one it started: it goes too.
    bool held = drained && *drained == DrainEnd::held;
    if (drained && !at_bound && !held)
      at_bound = !wait_ended(*pid, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *bound - Clock::now()),
                                            std::chrono::milliseconds(0)));
    // At the bound, or after a failed read: the program and all it started go. KILL goes to
    // the group even when the program itself ended on TERM, for what it left behind.
    if (!drained || at_bound || held) {
      result.timed_out = at_bound;
      ::kill(-*pid, SIGTERM);
      wait_ended(*pid, kTermGrace);
      ::kill(-*pid, SIGKILL);
    }
    remove_bounded(*pid);
  }
  auto status = wait_for(*pid);
  if (!drained) return fail(drained.error());
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

void stop_bounded_runs() {
  // Held to the end: no bounded run is reaped meanwhile, so every group id here is still ours.
  std::lock_guard lock(bounded_mutex);
  if (bounded_groups.empty()) return;
  for (pid_t group : bounded_groups) ::kill(-group, SIGTERM);
  auto until = Clock::now() + kTermGrace;
  for (pid_t group : bounded_groups) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    wait_ended(group, std::max(left, std::chrono::milliseconds(0)));
  }
  for (pid_t group : bounded_groups) ::kill(-group, SIGKILL);
}

namespace {

// In its own session, standard input from /dev/null, output appended to the two files.
Result<pid_t> spawn_in_session(const ProcessOptions& options, const std::string& stdout_append_path,
                               const std::string& stderr_append_path) {
  return spawn(options, Grouping::own_session, [&](posix_spawn_file_actions_t* a) {
    int flags = O_WRONLY | O_APPEND | O_CREAT;
    int rc = ::posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_addopen(a, 1, stdout_append_path.c_str(), flags, 0600);
    if (rc == 0)
      rc = ::posix_spawn_file_actions_addopen(a, 2, stderr_append_path.c_str(), flags, 0600);
    return rc;
  });
}

void reap_in_background(pid_t child) {
  std::thread([child] {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<pid_t> spawn_detached(const ProcessOptions& options, const std::string& stdout_append_path,
                             const std::string& stderr_append_path) {
  auto pid = spawn_in_session(options, stdout_append_path, stderr_append_path);
  if (!pid) return fail(pid.error());
  reap_in_background(*pid);
  return *pid;
}

Result<WatchedChild> spawn_watched(const ProcessOptions& options,
                                   const std::string& stdout_append_path,
                                   const std::string& stderr_append_path) {
  auto pid = spawn_in_session(options, stdout_append_path, stderr_append_path);
  if (!pid) return fail(pid.error());
  WatchedChild child;
  child.pid_ = *pid;
  return child;
}

WatchedChild::WatchedChild(WatchedChild&& other) noexcept { *this = std::move(other); }

WatchedChild& WatchedChild::operator=(WatchedChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

WatchedChild::~WatchedChild() { release(); }

void WatchedChild::release() {
  if (pid_ >= 0 && !status_) reap_in_background(pid_);
  pid_ = -1;
  status_.reset();
}

std::optional<ExitStatus> WatchedChild::try_wait() {
  if (pid_ < 0 || status_) return status_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_)
    status_ = decode_status(status);
  else if (r < 0)
    status_ = ExitStatus{};  // not ours to wait for any more: count it as ended, status unknown
  return status_;
}

bool WatchedChild::kill_group(int signal) {
  if (pid_ < 0 || status_) return false;
  return ::kill(-pid_, signal) == 0;
}

Result<PipedChild> spawn_piped(const ProcessOptions& options) {
  Pipe in, out, err;
  if (int e = in.open()) return fail(os_error_text(e));
  if (int e = out.open()) return fail(os_error_text(e));
  if (int e = err.open()) return fail(os_error_text(e));
  auto pid = spawn(options, Grouping::ours, [&](posix_spawn_file_actions_t* a) {
    int rc = ::posix_spawn_file_actions_adddup2(a, in.read, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(a, out.write, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(a, err.write, 2);
    return rc;
  });
  if (!pid) return fail(pid.error());
  PipedChild child;
  child.pid_ = *pid;
  std::swap(child.in_, in.write);
  std::swap(child.out_, out.read);
  std::swap(child.err_, err.read);
  return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept { *this = std::move(other); }

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = other.reaped_.exchange(false);
  }
  return *this;
}

PipedChild::~PipedChild() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

Result<void> PipedChild::write_stdin(std::string_view data) {
  if (in_ < 0) return fail(os_error_text(EPIPE));
  return write_all(in_, data);
}

void PipedChild::close_stdin() { close_fd(in_); }

Result<std::string> PipedChild::read_some(int fd, size_t max) {
  std::string buf(max, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), max);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

Result<ExitStatus> PipedChild::wait() {
  if (pid_ < 0 || reaped_) return fail(os_error_text(ECHILD));
  // Wait without reaping first: until the flag is set, kill() can only reach our own child
  // (running or a zombie), never a process that reused its PID.
  siginfo_t info;
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  reaped_ = true;
  return wait_for(pid_);
}

bool PipedChild::kill(int signal) {
  if (pid_ < 0 || reaped_) return false;
  return ::kill(pid_, signal) == 0;
}

int PipedChild::release_stdout() { return std::exchange(out_, -1); }
int PipedChild::release_stderr() { return std::exchange(err_, -1); }

}  // namespace vh
