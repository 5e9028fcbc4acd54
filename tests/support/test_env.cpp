/*
 * Test helpers around process state. RAII holders create a temporary HOME or directory, or set an
 * environment variable, and restore or delete it on destruction. A fake app handle records emitted
 * events under a mutex. in_child_with_watchdog and in_program_copies run code in forked children
 * bounded by alarm, the latter releasing all copies at once through a shared pipe. wait_gone polls
 * until a process vanishes, and finishes_within bounds a body run on a detached thread.
 */
#include "support/test_env.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vh::test {
namespace {

std::string make_temp_dir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills the six trailing X in place and
  // creates the directory with mode 0700.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::optional<std::string> getenv_opt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void set_or_unset(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace

TempHome::TempHome() : path_(make_temp_dir("vh-home-")), old_home_(getenv_opt("HOME")) {
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  set_or_unset("HOME", old_home_);
  std::error_code ec;
  // Gives the owner full rights on the top directory first, so remove_all can still list and
  // delete it if a test took them away; errors are swallowed so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp_dir("vh-tmp-")) {}
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(getenv_opt(name_.c_str())) {
  set_or_unset(name_, value);
}
ScopedEnv::~ScopedEnv() { set_or_unset(name_, old_); }

void FakeAppHandle::emit(const std::string& event, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(event, payload);
}

Result<std::string> FakeAppHandle::resolve_resource(const std::string& relative) {
  if (!resource_dir_) return fail("unknown path");
  return *resource_dir_ + "/" + relative;
}

std::vector<std::pair<std::string, nlohmann::json>> FakeAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<nlohmann::json> FakeAppHandle::payloads(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& [name, payload] : events_)
    if (name == event) out.push_back(payload);
  return out;
}

void write_file(const std::string& path, const std::string& contents, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // Truncates any existing file; chmod runs after writing, so the mode holds even for an existing
  // file or bits the umask removed at creation.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  ::chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool in_child_with_watchdog(const std::function<bool()>& body, unsigned seconds) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(seconds);
    std::_Exit(body() ? 0 : 1);
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) ADD_FAILURE() << "the child blocked";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::optional<std::string>> in_program_copies(int copies, const std::function<std::string(int)>& body,
                                                          unsigned seconds) {
  // start is a barrier: each child blocks reading it until the parent closes the write end, so all
  // copies run body at nearly the same moment.
  int start[2];
  if (::pipe(start) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < copies; ++i) {
    int out[2];
    if (::pipe(out) != 0) break;
    pid_t child = ::fork();
    if (child == 0) {
      ::alarm(seconds);
      ::close(start[1]);
      ::close(out[0]);
      char c;
      // The child closed its own copy of start's write end above, otherwise this read would never
      // see end of file; EINTR retries it.
      while (::read(start[0], &c, 1) < 0 && errno == EINTR) {
      }
      std::string text = body(i);
      for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      std::_Exit(0);
    }
    ::close(out[1]);
    if (child < 0) {
      ::close(out[0]);
      break;
    }
    children.emplace_back(child, out[0]);
  }
  // A failed pipe or fork stops forking early; only the children actually forked get a result, in
  // index order.
  EXPECT_EQ(children.size(), static_cast<size_t>(copies)) << "fork failed";
  ::close(start[0]);
  ::close(start[1]);  // every child reads end of file and starts
  std::vector<std::optional<std::string>> texts;
  for (auto [child, fd] : children) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Output of a child killed by its alarm, or exiting with a non-zero status, is reported as
    // nullopt.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      texts.push_back(text);
    else
      texts.push_back(std::nullopt);
  }
  return texts;
}

std::string fakes_dir() { return VH_FAKES_DIR; }

bool wait_gone(pid_t pid, int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    // Signal 0 only checks that the process exists; a failure counts as gone.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows ") " after the command name, which may itself contain ')', hence
    // rfind; a zombie or unreadable stat counts as gone.
    auto close = all.rfind(')');
    if (close == std::string::npos || (all.size() > close + 2 && all[close + 2] == 'Z')) return true;
    // The check runs before sleeping, so timeout 25 polls at 0, 10, 20 and 30 ms before giving
    // false.
    if (waited >= timeout_ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> fake_hang_pids(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool finishes_within(unsigned seconds, std::function<void()> body) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership keeps the state alive for the detached thread after a timeout, while body
  // keeps running.
  auto state = std::make_shared<State>();
  std::thread([state, body = std::move(body)] {
    body();
    std::lock_guard lock(state->m);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->m);
  // The predicate covers a body that finished before waiting started, and spurious wakeups.
  return state->cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return state->done; });
}

}  // namespace vh::test
