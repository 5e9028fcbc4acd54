#pragma once
// Test scaffolding: a temporary HOME per test, a fake application handle, fake programs.
#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"

namespace vh::test {

// Creates a fresh directory under $TMPDIR (or /tmp), points HOME there and restores HOME and
// removes the directory when it goes out of scope. Tests never touch the real home.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
  std::optional<std::string> old_home_;
};

// A scratch directory removed at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Records every event; resolves resources under a directory the test chooses.
class FakeAppHandle final : public AppHandle {
 public:
  explicit FakeAppHandle(std::optional<std::string> resource_dir = std::nullopt)
      : resource_dir_(std::move(resource_dir)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override;
  Result<std::string> resolve_resource(const std::string& relative) override;
  FeishuInstallSession& feishu_session() override { return session_; }

  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::vector<nlohmann::json> payloads(const std::string& event) const;

 private:
  std::optional<std::string> resource_dir_;
  FeishuInstallSession session_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Writes a file (creating parent directories) with the given mode.
void write_file(const std::string& path, const std::string& contents, unsigned mode = 0644);
std::string read_file(const std::string& path);

// Runs `body` in a forked child and answers whether it returned true. An alarm ends the child
// should it block (a read of a FIFO, say), which the test then reports as a failure.
bool in_child_with_watchdog(const std::function<bool()>& body, unsigned seconds = 20);

// Runs `body(i)` in `copies` forked children that start together, as the copies of the program
// a double click leaves, and answers each child's text, or nothing when it crashed or blocked
// (an alarm ends it after `seconds`).
std::vector<std::optional<std::string>> in_program_copies(int copies, const std::function<std::string(int)>& body,
                                                          unsigned seconds = 60);

// The directory of the checked-in fake programs (tests/fakes).
std::string fakes_dir();

// Whether the process has ended (a zombie counts as ended), waiting up to `timeout_ms` for it.
bool wait_gone(pid_t pid, int timeout_ms = 10000);

// The PIDs that the fake agent's hanging calls wrote to $VELTRANE_FAKE_PIDS (each call's own
// and its child's).
std::vector<pid_t> fake_hang_pids(const std::string& path);

// Runs `body` on its own thread and waits up to `seconds` for it (a guard for code that could
// hang): true when it finished. A body that hangs is left behind, still running.
bool finishes_within(unsigned seconds, std::function<void()> body);

}  // namespace vh::test
