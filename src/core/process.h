#pragma once
// Starting programs: our own small layer over posix_spawn.
//
// - Arguments are passed as a list (no shell).
// - The environment is the parent's with `env` set over it (and `env_remove` taken out).
// - A bare program name (no '/') is looked up in the PATH the *child* receives.
// - Standard input is closed (reads see end of file) unless a pipe is asked for.
// - The child inherits no descriptor beyond 0-2 and has SIGPIPE and its signal mask reset.
// - Errors are the operating-system text "{} (os error {})".
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace vh {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;  // without argv[0]
  std::vector<std::pair<std::string, std::string>> env;  // set or replaced
  std::vector<std::string> env_remove;
  std::optional<std::string> cwd;  // a missing directory is a start failure (ENOENT)
  // run_capture: once the program has ended, how long its output is still read while a program
  // it left running in the background holds the pipes open.
  std::chrono::milliseconds output_grace{5000};
  // run_capture: a bound on the whole run. A bounded program runs in a process group of its
  // own; at the bound that group gets TERM and, a short grace later, KILL, and the run ends
  // with `timed_out` set; so does it, without `timed_out`, when the program has ended but
  // something it started still holds the outputs once `output_grace` is over. Without a bound
  // the program runs in our group until it ends.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct ExitStatus {
  std::optional<int> code;    // set when the program exited
  std::optional<int> signal;  // set when it was ended by a signal
  bool success() const { return code && *code == 0; }
};

// Raw bytes as the program wrote them; decode with lossy_utf8.
struct CapturedOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;  // stopped at its bound; `status` is how it then ended
};

// Each output keeps at most this many bytes; the rest is read and dropped. Far above what any
// program run here prints, it keeps one that writes without end from taking all memory.
constexpr size_t kMaxCapturedBytes = size_t{32} << 20;

// Runs to the end, both outputs captured whole (up to kMaxCapturedBytes each) without
// deadlock. Output is read until both pipes close, or for `output_grace` after the program
// ended while a background program it started still holds them. Fails only when the program
// cannot be started (not found, not executable, working directory missing, ...).
Result<CapturedOutput> run_capture(const ProcessOptions& options);

// For the program's exit: stops every bounded run still going (TERM to each one's process
// group, then KILL), so a program that hangs is not left behind. Returns at once when none runs.
void stop_bounded_runs();

// Starts a program that outlives the call (the gateway): standard input from /dev/null, output
// appended to the two files (created 0600 when missing: output may hold secrets), its own
// process group so a terminal's signals do not reach it. The child is reaped by a background thread when it ends, so it never
// lingers as a zombie. Returns the PID.
Result<pid_t> spawn_detached(const ProcessOptions& options, const std::string& stdout_append_path,
                             const std::string& stderr_append_path);

// A detached program the caller keeps an eye on (a terminal window): started like
// spawn_detached, but the caller learns when it ends and can stop it with its whole process
// group. Not thread-safe. One still running when the object goes away is left running and
// reaped by a background thread.
class WatchedChild {
 public:
  WatchedChild() = default;
  WatchedChild(WatchedChild&&) noexcept;
  WatchedChild& operator=(WatchedChild&&) noexcept;
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;
  ~WatchedChild();

  pid_t pid() const { return pid_; }
  // Its exit status once it has ended (it is reaped then); nothing while it runs.
  std::optional<ExitStatus> try_wait();
  // Sends a signal to its process group; false once it has been reaped, so the signal can
  // never reach a process that reused the number.
  bool kill_group(int signal);

 private:
  friend Result<WatchedChild> spawn_watched(const ProcessOptions& options,
                                            const std::string& stdout_append_path,
                                            const std::string& stderr_append_path);
  void release();
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
};

Result<WatchedChild> spawn_watched(const ProcessOptions& options,
                                   const std::string& stdout_append_path,
                                   const std::string& stderr_append_path);

// A child with three pipes (an interactive installer). The parent's ends are close-on-exec.
class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(PipedChild&&) noexcept;
  PipedChild& operator=(PipedChild&&) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild();  // closes what is still open; does not kill or wait

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of `data`, handling partial writes; a closed pipe is an error text (EPIPE).
  Result<void> write_stdin(std::string_view data);
  void close_stdin();
  // Reads up to `max` bytes; an empty result means end of file. Blocks.
  static Result<std::string> read_some(int fd, size_t max = 8192);
  // Waits for the child to end (blocking) and reaps it. Call once.
  Result<ExitStatus> wait();
  // Sends a signal to the child (ignored once it has been reaped). Safe to call while another
  // thread is in wait().
  bool kill(int signal);

  // Hands the descriptors over (for readers on other threads); the object then owns none.
  int release_stdout();
  int release_stderr();

 private:
  friend Result<PipedChild> spawn_piped(const ProcessOptions& options);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::atomic<bool> reaped_{false};  // wait() and kill() may run on different threads
};

Result<PipedChild> spawn_piped(const ProcessOptions& options);

// The PATH lookup the child would do: `name` itself when it contains '/', otherwise the first
// executable regular file in `path_list` ("" entries mean the current directory).
std::optional<std::string> find_in_path(const std::string& name, const std::string& path_list);

// The parent's environment variable, or nothing.
std::optional<std::string> get_env(const char* name);

// Ignores SIGPIPE for the whole process (called once at start-up).
void ignore_sigpipe();

}  // namespace vh
