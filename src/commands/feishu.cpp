#include "commands/feishu.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh {

// The running installer. Its standard input is written and closed only under the session's
// mutex; the waiter thread alone waits for it. The output pipes belong to the reader threads.
struct FeishuInstaller {
  explicit FeishuInstaller(PipedChild c) : child(std::move(c)) {}
  PipedChild child;
  // The two relay readers still running; the exit event waits (briefly) for them so the page
  // sees every output line before it hears that the installer ended.
  std::mutex readers_mutex;
  std::condition_variable readers_done;
  int readers_running = 2;

  void reader_finished() {
    std::lock_guard lock(readers_mutex);
    --readers_running;
    readers_done.notify_all();
  }
};

namespace feishu {

namespace {

constexpr const char* kPackageName = "larksuite-veltrane-lark-tools.tgz";
constexpr size_t kStdoutChunk = 4096;
constexpr size_t kStderrBuffer = 8192;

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

// Relays standard output chunk by chunk and answers selection prompts with Enter, but only
// while the slot still holds this installer (a stopped or replaced one gets no answers).
void forward_stdout(AppHandle& app, FeishuInstallSession& session,
                    std::shared_ptr<FeishuInstaller> self, int fd) {
  for (;;) {
    Result<std::string> chunk = PipedChild::read_some(fd, kStdoutChunk);
    if (!chunk) {
      log().info("[飞书安装] stdout 读取错误: {}", chunk.error());
      break;
    }
    if (chunk->empty()) break;
    std::string text = lossy_utf8(*chunk);
    emit_log(app, text);
    if (!is_selection_prompt(text)) continue;
    std::lock_guard lock(session.mutex);
    if (session.installer != self) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(prompt_delay_ms.load()));
    if (self->child.write_stdin("\n")) log().info("[飞书安装] 检测到提示，自动发送 Enter");
  }
  ::close(fd);
}

// Relays standard error line by line. Bytes that are not UTF-8 are shown as U+FFFD and never
// stop the reading, so the installer can always write.
void forward_stderr(AppHandle& app, int fd) {
  std::string pending;
  for (;;) {
    Result<std::string> chunk = PipedChild::read_some(fd, kStderrBuffer);
    if (!chunk || chunk->empty()) break;
    pending += *chunk;
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit_log(app, lossy_utf8(line));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit_log(app, lossy_utf8(pending));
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
    self->readers_done.wait_for(readers, std::chrono::seconds(2),
                                [&] { return self->readers_running == 0; });
  }
  std::lock_guard lock(session.mutex);
  // A stop followed by a new start has given the slot to another installer: leave it alone.
  if (session.installer == self) session.installer.reset();
  self->child.close_stdin();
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

  std::optional<std::string> package = sandbox::resolve_resource_path(app, kPackageName);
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
    forward_stderr(app, err);
    installer->reader_finished();
  });
  start_thread([&app, &session, installer] { wait_installer(app, session, installer); });
  return Value(nullptr);
}

CommandResult send_feishu_install_input(const std::string& input, FeishuInstallSession& session) {
  std::lock_guard lock(session.mutex);
  if (!session.installer) return fail("没有正在运行的安装进程");
  std::string bytes = map_install_input(input);
  if (bytes.empty()) return Value(nullptr);
  if (Result<void> written = session.installer->child.write_stdin(bytes); !written)
    return fail(fmt::format("发送输入失败: {}", written.error()));
  return Value(nullptr);
}

CommandResult stop_feishu_install(FeishuInstallSession& session) {
  std::lock_guard lock(session.mutex);
  if (session.installer) {
    // Closing its input lets the installer see the end; it is not signalled.
    session.installer->child.close_stdin();
    session.installer.reset();
  }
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
