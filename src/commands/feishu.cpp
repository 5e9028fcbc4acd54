#include "commands/feishu.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh {

// The running installer. The output pipes belong to the reader threads; the waiter thread alone
// waits for it. Its standard input is written without the session's mutex (a writer that waits
// for room in the pipe must never hold up a stop or the session): one writer at a time, each
// write bounded in time, and a close request wakes a waiting writer at once.
struct FeishuInstaller {
  explicit FeishuInstaller(PipedChild c) : child(std::move(c)) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (child.stdin_fd() >= 0)
      ::fcntl(child.stdin_fd(), F_SETFL, ::fcntl(child.stdin_fd(), F_GETFL) | O_NONBLOCK);
  }
  ~FeishuInstaller() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  FeishuInstaller(const FeishuInstaller&) = delete;
  FeishuInstaller& operator=(const FeishuInstaller&) = delete;

  PipedChild child;
  // The two relay readers still running; the exit event waits (briefly) for them so the page
  // sees every output line before it hears that the installer ended.
  std::mutex readers_mutex;
  std::condition_variable readers_done;
  int readers_running = 2;
  // Lines relayed so far: while they keep coming the readers are still busy with output the
  // installer wrote (the window takes it at its own pace), not waiting on a background child.
  std::atomic<uint64_t> relayed{0};

  void reader_finished() {
    std::lock_guard lock(readers_mutex);
    --readers_running;
    readers_done.notify_all();
  }

  // Writes all of `bytes` to the installer's input, waiting for room at most until `limit` has
  // passed (then EAGAIN) and giving up at once (EPIPE) when its input is being closed.
  Result<void> write_input(std::string_view bytes, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock writer(write_mutex, deadline);
    if (!writer.owns_lock()) return fail(os_error_text(EAGAIN));
    Result<void> result = write_locked(bytes, deadline);
    writer.unlock();
    close_if_requested();
    return result;
  }

  // Closes the installer's input: now when no writer is busy, else as soon as the writer stops.
  void request_close() {
    closing = true;
    if (wake_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    close_if_requested();
  }

 private:
  Result<void> write_locked(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    while (!bytes.empty()) {
      int fd = child.stdin_fd();
      if (closing || fd < 0) return fail(os_error_text(EPIPE));
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return fail(os_error_text(errno));
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(os_error_text(EAGAIN));
      pollfd waits[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      (void)::poll(waits, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    }
    return {};
  }

  void close_if_requested() {
    if (closing && write_mutex.try_lock()) {
      child.close_stdin();
      write_mutex.unlock();
    }
  }

  std::timed_mutex write_mutex;
  std::atomic<bool> closing{false};
  int wake_fd = -1;
};

namespace feishu {

namespace {

constexpr const char* kPackageName = "larksuite-veltrane-lark-tools.tgz";
constexpr size_t kStdoutChunk = 4096;
constexpr size_t kStderrBuffer = 8192;
// A relayed line is at most this long; longer output without a line feed goes out in pieces.
constexpr size_t kMaxRelayedLine = 64 * 1024;
// Output that stops in the middle of a line (a question waiting for an answer) is relayed
// after this quiet time rather than held back until the line ends.
constexpr int kPartialLineWaitMs = 1000;
// How long one input may wait for the installer to read (the automatic Enter waits less).
constexpr std::chrono::milliseconds kInputWriteLimit{5000};
constexpr std::chrono::milliseconds kEnterWriteLimit{1000};
// After the installer ended, the exit event waits for the readers while output still reaches the
// page, and at most this long in all; a quiet pause of kReadersQuietWait ends the wait sooner.
constexpr std::chrono::seconds kReadersQuietWait{2};
constexpr std::chrono::seconds kReadersDrainLimit{60};

spdlog::logger& log() { return logger("veltrane_helper::commands::feishu"); }

std::atomic<long long> prompt_delay_ms{500};

// Counts the live reader and waiter threads, so tests can wait for them before tearing down.
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
} thread_count;

template <class F>
void start_thread(F body) {
  {
    std::lock_guard lock(thread_count.mutex);
    ++thread_count.running;
  }
  std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      log().error("[飞书安装] 后台任务异常: {}", e.what());
    } catch (...) {
      log().error("[飞书安装] 后台任务异常");
    }
    std::lock_guard lock(thread_count.mutex);
    --thread_count.running;
    thread_count.changed.notify_all();
  }).detach();
}

void emit_log(AppHandle& app, const std::string& text) {
  try {
    app.emit("feishu-install-log", nlohmann::json(text));
  } catch (...) {
    // a failed emit is not the installer's problem
  }
}

// Cuts one output stream into whole lines for the page: each event carries one line without its
// line end (a carriage return before the line feed goes too), decoded as a whole, so neither a
// link nor a character is split where one read of the pipe happened to end.
class LineRelay {
 public:
  LineRelay(AppHandle& app, std::atomic<uint64_t>& relayed) : app_(app), relayed_(relayed) {}

  void feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(lossy_utf8(line));
    }
    pending_.erase(0, start);
    while (pending_.size() > kMaxRelayedLine) {
      size_t cut = utf8_clean_length(std::string_view(pending_).substr(0, kMaxRelayedLine));
      if (cut == 0) cut = kMaxRelayedLine;
      emit(lossy_utf8(std::string_view(pending_).substr(0, cut)));
      pending_.erase(0, cut);
    }
  }

  // The rest of a line that has no line feed (yet).
  void flush() {
    if (pending_.empty()) return;
    std::string_view rest = pending_;
    if (rest.back() == '\r') rest.remove_suffix(1);
    emit(lossy_utf8(rest));
    pending_.clear();
  }

  bool has_partial_line() const { return !pending_.empty(); }

 private:
  void emit(const std::string& text) {
    emit_log(app_, text);
    relayed_.fetch_add(1, std::memory_order_relaxed);
  }

  AppHandle& app_;
  std::atomic<uint64_t>& relayed_;
  std::string pending_;
};

// Relays standard output line by line and answers selection prompts with Enter, but only while
// the slot still holds this installer (a stopped or replaced one gets no answers). A prompt is
// recognised in what one read brought, as it comes.
void forward_stdout(AppHandle& app, FeishuInstallSession& session,
                    std::shared_ptr<FeishuInstaller> self, int fd) {
  LineRelay relay(app, self->relayed);
  for (;;) {
    if (relay.has_partial_line()) {
      pollfd ready{fd, POLLIN, 0};
      int n = ::poll(&ready, 1, kPartialLineWaitMs);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        relay.flush();
        continue;
      }
    }
    Result<std::string> chunk = PipedChild::read_some(fd, kStdoutChunk);
    if (!chunk) {
      log().info("[飞书安装] stdout 读取错误: {}", chunk.error());
      break;
    }
    if (chunk->empty()) break;
    relay.feed(*chunk);
    if (!is_selection_prompt(lossy_utf8(*chunk))) continue;
    auto still_ours = [&] {
      std::lock_guard lock(session.mutex);
      return session.installer == self;
    };
    if (!still_ours()) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(prompt_delay_ms.load()));
    // A stop during the pause wins: the stopped installer gets no answer.
    if (!still_ours()) continue;
    if (self->write_input("\n", kEnterWriteLimit)) log().info("[飞书安装] 检测到提示，自动发送 Enter");
  }
  relay.flush();
  ::close(fd);
}

// Relays standard error line by line. Bytes that are not UTF-8 are shown as U+FFFD and never
// stop the reading, so the installer can always write.
void forward_stderr(AppHandle& app, FeishuInstaller& installer, int fd) {
  LineRelay relay(app, installer.relayed);
  for (;;) {
    Result<std::string> chunk = PipedChild::read_some(fd, kStderrBuffer);
    if (!chunk || chunk->empty()) break;
    relay.feed(*chunk);
  }
  relay.flush();
  ::close(fd);
}

std::string describe(const Result<ExitStatus>& status) {
  if (!status) return fmt::format("Err({})", status.error());
  if (status->code) return fmt::format("Ok(exit status: {})", *status->code);
  if (status->signal) return fmt::format("Ok(signal: {} ({}))", *status->signal, strsignal(*status->signal));
  return "Ok(unknown)";
}

void wait_installer(AppHandle& app, FeishuInstallSession& session,
                    std::shared_ptr<FeishuInstaller> self) {
  Result<ExitStatus> status = self->child.wait();
  log().info("[飞书安装] 进程退出: {}", describe(status));
  {
    // Output still in the pipes is relayed first; a background child that keeps a pipe open
    // must not hold the exit event back for long.
    std::unique_lock readers(self->readers_mutex);
    auto give_up = std::chrono::steady_clock::now() + kReadersDrainLimit;
    uint64_t seen = self->relayed.load();
    while (!self->readers_done.wait_for(readers, kReadersQuietWait,
                                        [&] { return self->readers_running == 0; })) {
      uint64_t now = self->relayed.load();
      if (now == seen || std::chrono::steady_clock::now() >= give_up) break;
      seen = now;
    }
  }
  // The exit event goes out under the session's mutex, so a new installer's output cannot come
  // before it. The window may make it wait for room; nothing the main loop does takes this mutex.
  std::lock_guard lock(session.mutex);
  // A stop followed by a new start has given the slot to another installer: leave it alone.
  if (session.installer == self) session.installer.reset();
  self->request_close();
  const char* message = !status             ? "等待进程时出错"
                        : status->success() ? "安装完成"
                                            : "安装进程异常退出";
  try {
    app.emit("feishu-install-exit", nlohmann::json(message));
  } catch (...) {
  }
}

std::string current_dir_text() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return lossy_utf8(buf.c_str());
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool is_selection_prompt(std::string_view chunk) {
  auto has = [&](std::string_view s) { return chunk.find(s) != std::string_view::npos; };
  return (has("?") || has("❯") || has("(Use arrow keys)")) &&
         (has("操作") || has("action") || has("机器人") || has("bot"));
}

std::string map_install_input(const std::string& input) {
  if (input == "enter") return "\n";
  if (input == "up") return "\x1b[A";
  if (input == "down") return "\x1b[B";
  return input;
}

CommandResult start_feishu_interactive_install(FeishuInstallSession& session, AppHandle& app) {
  log().info("[飞书安装] 启动交互式安装进程...");
  sandbox::set_sandbox_node_permissions();

  // The test and the registration are one critical section, so two starts at the same moment
  // cannot both pass.
  std::lock_guard lock(session.mutex);
  if (session.installer) return fail("安装进程已在运行中");

  std::string path = shell::get_extended_path();
  std::string node = sandbox::get_sandbox_node_path();
  std::string npm = sandbox::get_sandbox_npm_path();
  log().info("[飞书安装] 使用沙箱 Node: {}", node);
  log().info("[飞书安装] 使用沙箱 NPM: {}", npm);
  std::string cwd = current_dir_text();
  log().info("[飞书安装] 当前工作目录 (CWD): {}", cwd);

  std::optional<std::string> package =
      sandbox::resolve_resource_path(app.resource_resolver(), kPackageName);
  if (!package) {
    log().error("[飞书安装] ✗ 未找到本地工具包 ({})。当前 CWD: {}。请检查 resources 目录是否被正确打包。",
                kPackageName, cwd);
    return fail(fmt::format("未找到本地飞书配置工具包 ({})，请确保 resources 目录完整", kPackageName));
  }
  std::string package_text = sandbox::path_to_string(*package);
  log().info("[飞书安装] ✓ 成功解析飞书工具包路径: {}", package_text);
  log().info("[飞书安装] 安装包路径: {}", package_text);

  ProcessOptions options;
  options.program = node;
  options.args = {npm, "exec", "-y", "--package", package_text, "--", "feishu-plugin-onboard",
                  "install", "--verbose"};
  options.env = {{"PATH", path}, {"FORCE_COLOR", "1"}, {"TERM", "xterm"}};
  log().info("[飞书安装] 使用扩展 PATH: {}", path);

  Result<PipedChild> child = spawn_piped(options);
  if (!child) return fail(fmt::format("无法启动安装进程: {}", child.error()));
  int out = child->release_stdout();
  int err = child->release_stderr();
  if (out < 0 || err < 0) {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    child->close_stdin();
    return fail(out < 0 ? "无法获取 stdout" : "无法获取 stderr");
  }

  auto installer = std::make_shared<FeishuInstaller>(std::move(*child));
  session.installer = installer;
  start_thread([&app, &session, installer, out] {
    forward_stdout(app, session, installer, out);
    installer->reader_finished();
  });
  start_thread([&app, installer, err] {
    forward_stderr(app, *installer, err);
    installer->reader_finished();
  });
  start_thread([&app, &session, installer] { wait_installer(app, session, installer); });
  return Value(nullptr);
}

CommandResult send_feishu_install_input(const std::string& input, FeishuInstallSession& session) {
  std::shared_ptr<FeishuInstaller> target;
  {
    std::lock_guard lock(session.mutex);
    if (!session.installer) return fail("没有正在运行的安装进程");
    target = session.installer;
  }
  std::string bytes = map_install_input(input);
  if (bytes.empty()) return Value(nullptr);
  // Written outside the session's mutex: an installer that does not read holds up this call
  // only (until the write limit), never a stop or another start.
  if (Result<void> written = target->write_input(bytes, kInputWriteLimit); !written)
    return fail(fmt::format("发送输入失败: {}", written.error()));
  return Value(nullptr);
}

CommandResult stop_feishu_install(FeishuInstallSession& session) {
  std::shared_ptr<FeishuInstaller> stopped;
  {
    std::lock_guard lock(session.mutex);
    stopped = std::move(session.installer);
    session.installer.reset();
  }
  // Closing its input lets the installer see the end; it is not signalled. A write that is
  // still waiting for room gives up at once.
  if (stopped) stopped->request_close();
  return Value(nullptr);
}

void set_prompt_answer_delay_for_tests(std::chrono::milliseconds delay) {
  prompt_delay_ms = delay.count();
}

bool wait_for_installer_threads_for_tests(std::chrono::milliseconds timeout) {
  std::unique_lock lock(thread_count.mutex);
  return thread_count.changed.wait_for(lock, timeout, [] { return thread_count.running == 0; });
}

}  // namespace feishu
}  // namespace vh
