// The agent-package step of the one-click installation: the sandbox npm, with retries when the
// output shows a network failure.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/installer.h"
#include "commands/installer_internal.h"
#include "commands/plugins.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::installer {

namespace {

// Kept atomic because the test seam may store a new value on one thread while run_npm_once loads
// it on another; 5000 ms is the five-second default.
std::atomic<long long> g_drain_grace_ms{5000};

// Lines from npm's two pipes, in the order they arrive.
struct NpmOutput {
  // Guards every field below: both reader threads and the waiter thread change them under it, and
  // run_npm_once reads them under it.
  std::mutex mutex;
  // Notified on each new line, each pipe reaching its end and npm's exit, so the waiting consumer
  // wakes for every change it checks.
  std::condition_variable changed;
  // Lines not yet moved into run_npm_once's tail; it empties this queue each time it wakes.
  std::deque<std::string> lines;
  // Each reader thread lowers this by one when its pipe ends; zero means every line from both
  // pipes has been queued.
  int open_pipes = 2;
  // Set by the waiter thread once npm itself has been waited for; only then does run_npm_once
  // start its drain deadline.
  bool exited = false;
  // The run has stopped listening (a background program still writes): lines are dropped.
  bool abandoned = false;
};

// Longer lines are cut here (marked with "…"): a line is held in memory until its end comes,
// and each kept one is sent to the window.
constexpr size_t kMaxNpmLineBytes = 64 * 1024;

// `raw` holds at most kMaxNpmLineBytes + 1 bytes of the line; `overflow` says that more came.
void push_line(NpmOutput& out, std::string_view raw, bool overflow) {
  // The carriage return of a CRLF ending is dropped only from a complete line, so "done\r" shows
  // as "done"; a cut line keeps its bytes as they came.
  if (!overflow && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line;
  // A line of exactly kMaxNpmLineBytes + 1 bytes arrives with overflow false yet is still cut
  // here: 65537 bytes become 65536 bytes plus the marker.
  if (overflow || raw.size() > kMaxNpmLineBytes) {
    raw = raw.substr(0, kMaxNpmLineBytes);
    // A byte cut can split a multi-byte character, so only the utf8_clean_length prefix of the cut
    // is converted before the marker is appended.
    line = lossy_utf8(raw.substr(0, utf8_clean_length(raw))) + "…";
  } else {
    line = lossy_utf8(raw);  // invalid UTF-8 is shown replaced, never a reason to stop
  }
  // The lock is taken only after the line is built, so converting a long line does not hold up the
  // other reader or the consumer.
  std::lock_guard lock(out.mutex);
  // Once run_npm_once has stopped draining, nothing would ever remove queued lines, so they are
  // discarded instead of piling up.
  if (out.abandoned) return;
  out.lines.push_back(std::move(line));
  out.changed.notify_all();
}

// Thread body: one pipe read to its end, line by line. Each byte is looked at once, and a line
// never holds more than its bound, however long npm writes without a line feed.
void read_pipe_lines(int fd, std::shared_ptr<NpmOutput> out) {
  // Holds the current line across chunks and never exceeds kMaxNpmLineBytes + 1 bytes, which lets
  // push_line tell a line exactly at the bound from a longer one.
  std::string pending;
  bool overflow = false;
  for (;;) {
    auto chunk = PipedChild::read_some(fd, 65536);
    // A read error and an empty chunk (end of file) both end the loop; any partial line is still
    // pushed below.
    if (!chunk || chunk->empty()) break;
    std::string_view data = *chunk;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view part = data.substr(0, nl);
      // Never negative, because every append is limited to room. Example: with 65000 bytes
      // pending, room is 537; a 1000-byte part sets overflow and only 537 bytes are kept.
      size_t room = kMaxNpmLineBytes + 1 - pending.size();
      if (part.size() > room) overflow = true;
      pending.append(part.substr(0, room));
      // No line feed in the rest of this chunk: the partial line stays in pending until a later
      // read completes it.
      if (nl == std::string_view::npos) break;
      push_line(*out, pending, overflow);
      pending.clear();
      overflow = false;
      data.remove_prefix(nl + 1);
    }
  }
  // A last line without a trailing line feed is still delivered when the pipe ends.
  if (!pending.empty()) push_line(*out, pending, overflow);
  ::close(fd);
  // The count drops under the lock after the last push, so a consumer that sees zero has already
  // been given every line.
  std::lock_guard lock(out->mutex);
  --out->open_pipes;
  out->changed.notify_all();
}

// Lower-case substrings that shows_network_failure looks for in the lower-cased output; two are
// built from the endpoint constants.
std::vector<std::string> network_markers() {
  return {"npm error code 128",
          "an unknown git error occurred",
          std::string("ls-remote ") + GITHUB_SSH_URL_PREFIX,
          std::string("ls-remote ") + GITHUB_HTTPS_BASE,
          "rpc failed",
          "curl 28",
          "connection was reset",
          "recv failure",
          "expected flush after ref listing",
          "fatal: unable to access",
          "remote end hung up unexpectedly"};
}

// One npm run: its exit status and at most NPM_LOG_TAIL_LINES of the last output lines from both
// pipes together.
struct NpmRun {
  ExitStatus status;
  std::vector<std::string> kept;
};

// Returns once npm has exited and either both pipes have ended or the drain grace has passed since
// the exit; a spawn or wait failure is returned as the error.
Result<NpmRun> run_npm_once(const ProcessOptions& options) {
  auto spawned = spawn_piped(options);
  if (!spawned) return fail(spawned.error());
  PipedChild child = std::move(*spawned);
  // With stdin closed, anything npm tries to read sees end of file at once instead of waiting.
  child.close_stdin();
  auto out = std::make_shared<NpmOutput>();
  // The readers are detached and share NpmOutput through shared_ptr, so a reader still blocked on
  // a pipe that a background process holds can outlive this call without touching freed state.
  std::thread(read_pipe_lines, child.release_stdout(), out).detach();
  std::thread(read_pipe_lines, child.release_stderr(), out).detach();

  // Replaced by the waiter thread; join below orders that write before the read of waited.
  Result<ExitStatus> waited = fail("not waited");
  // The child moves into the waiter so its wait does not block draining; waited is captured by
  // reference, which holds because the thread is joined before this function returns.
  std::thread waiter([&waited, out, child = std::move(child)]() mutable {
    waited = child.wait();
    std::lock_guard lock(out->mutex);
    out->exited = true;
    out->changed.notify_all();
  });

  std::deque<std::string> kept;
  {
    std::unique_lock lock(out->mutex);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (;;) {
      while (!out->lines.empty()) {
        // Only the tail is kept: with 80 lines already held, the 81st evicts the oldest.
        if (kept.size() >= NPM_LOG_TAIL_LINES) kept.pop_front();
        kept.push_back(std::move(out->lines.front()));
        out->lines.pop_front();
      }
      // Both pipes ended, so all output is in; if npm has not exited yet, join below waits for it.
      if (out->open_pipes == 0) break;
      // Before npm exits, waiting has no time limit; the grace only covers pipes held open after
      // the exit.
      if (!out->exited) {
        out->changed.wait(lock);
        continue;
      }
      // npm has ended but something it started still holds a pipe: wait a little, not forever.
      auto now = std::chrono::steady_clock::now();
      // Fixed on the first wake after the exit so later wakes do not push it back: exit at t with
      // the default grace gives up at t + 5 s.
      if (!deadline) deadline = now + std::chrono::milliseconds(g_drain_grace_ms.load());
      if (now >= *deadline) {
        log().warn("[一键安装] npm 已退出，但其输出管道仍被后台进程占用，不再等待");
        // Set under the lock so both readers drop every later line from here on.
        out->abandoned = true;
        break;
      }
      out->changed.wait_until(lock, *deadline);
    }
  }
  waiter.join();
  // Only a failed wait is an error here; a nonzero exit comes back inside NpmRun.
  if (!waited) return fail(waited.error());
  return NpmRun{*waited, {kept.begin(), kept.end()}};
}

}  // namespace

// Stored in milliseconds; run_npm_once reads it when it sets a deadline, so it applies to later
// runs.
void set_pipe_drain_grace_for_tests(std::chrono::milliseconds grace) { g_drain_grace_ms = grace.count(); }

// The binary mirrors and git URL rewrites are added only when the registry contains
// NPM_MIRROR_DOMAIN; the last four variables are added for every registry.
std::vector<std::pair<std::string, std::string>> npm_install_env(const std::string& registry) {
  std::vector<std::pair<std::string, std::string>> env;
  if (registry.find(NPM_MIRROR_DOMAIN) != std::string::npos) {
    log().info("[一键安装] 正在配置 npmmirror 二进制加速镜像...");
    std::string base = NPM_MIRROR_BINARY_BASE;
    std::string https_key = std::string("url.") + GITHUB_HTTPS_BASE + ".insteadOf";
    // Git reads GIT_CONFIG_COUNT key and value pairs from the environment, so the count must match
    // the three pairs 0 to 2; under insteadOf, pairs 0 and 1 rewrite the scp and ssh forms to the
    // HTTPS base, and pair 2 rewrites the HTTPS base to the proxied form.
    env = {
        {"npm_config_disturl", base + "/binaries/node"},
        {"npm_config_sharp_binary_host", base + "/binaries/sharp"},
        {"npm_config_sqlite3_binary_site", base + "/binaries/sqlite3"},
        {"npm_config_puppeteer_download_host", base + "/binaries/puppeteer"},
        {"npm_config_electron_mirror", base + "/binaries/electron/"},
        {"npm_config_node_inspect_handler_mirror", base + "/binaries/node-inspect-handler"},
        {"GIT_CONFIG_COUNT", "3"},
        {"GIT_CONFIG_KEY_0", https_key},
        {"GIT_CONFIG_VALUE_0", GITHUB_SCP_PREFIX},
        {"GIT_CONFIG_KEY_1", https_key},
        {"GIT_CONFIG_VALUE_1", GITHUB_SSH_URL_PREFIX},
        {"GIT_CONFIG_KEY_2", std::string("url.") + GITHUB_PROXY_PREFIX + GITHUB_HTTPS_BASE + ".insteadOf"},
        {"GIT_CONFIG_VALUE_2", GITHUB_HTTPS_BASE},
    };
  }
  // TLS verification stays on: npm_config_strict_ssl is deliberately not set.
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  // With the user config pointed at /dev/null, the user's own npm settings do not affect this run;
  // the registry comes from the command line.
  env.emplace_back("npm_config_userconfig", "/dev/null");
  env.emplace_back("npm_config_audit", "false");
  env.emplace_back("npm_config_fund", "false");
  return env;
}

// Lines are joined with line feeds, so a marker cannot match text formed by gluing the end of one
// line to the start of the next.
bool shows_network_failure(const std::vector<std::string>& kept_lines) {
  std::string text;
  for (size_t i = 0; i < kept_lines.size(); ++i) {
    if (i) text += '\n';
    text += kept_lines[i];
  }
  // The markers are lower-case ASCII, so this makes matching case-insensitive, e.g. "Fatal: Unable
  // to access" still matches.
  text = plugins::lower_for_match(text);  // full lower-case mapping for the ASCII markers
  for (const std::string& marker : network_markers())
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

Result<void> prepare_sandbox_app_dir(const std::string& app_dir, const std::string& registry) {
  namespace fs = std::filesystem;
  // Only the contents are removed and the directory itself stays; a symlink to a directory is
  // removed as a link, not followed.
  if (path_exists(app_dir)) {
    log().info("[一键安装] 清理 Veltrane app 目录内容: {}", app_dir);
    std::error_code ec;
    fs::directory_iterator it(app_dir, ec);
    if (!ec) {
      // An iteration error stops clearing early; a failed removal of one entry is ignored and does
      // not fail preparation.
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // If either query fails it yields false, and the entry goes to fs::remove instead.
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
          fs::remove_all(it->path(), entry_ec);
        else
          fs::remove(it->path(), entry_ec);
      }
    }
  }
  // Checked again because the directory may never have existed; failing to create it is the only
  // error returned.
  if (!path_exists(app_dir))
    if (auto made = create_dir_all(app_dir); !made)
      return fail(fmt::format("无法创建应用目录: {}", made.error()));
  std::string npmrc = app_dir + "/.npmrc";
  log().info("[一键安装] 写入持久化镜像配置: {} -> {}", registry, npmrc);
  // A failed write is only logged, because npm still gets the registry on its command line.
  if (auto written = write_file_atomic(npmrc, fmt::format("registry={}\n", registry), 0644); !written)
    log().warn("[一键安装] 写入 .npmrc 失败: {}", written.error());
  return ok();
}

// Each of up to MAX_NPM_ATTEMPTS runs starts on a freshly emptied app directory; only a failure
// whose output shows a network marker is retried, and any other failure ends at once.
Result<void> install_agent_package(AppHandle& app, const std::string& registry) {
  std::string npm = sandbox::get_sandbox_npm_path();
  std::string app_dir = sandbox::get_sandbox_app_dir();
  std::string cache = sandbox::get_sandbox_npm_cache_dir();
  std::vector<std::string> args = {"install", "veltrane@latest", "--cache", cache, "--registry", registry};
  log().info("[一键安装] 正在准备执行沙箱 NPM: {}", npm);
  if (!path_exists(npm)) {
    std::string text = fmt::format("找不到 npm 执行文件: {}, 请检查解压是否完整", npm);
    log().error("{}", text);
    emit_install_progress(app, "veltrane", 0, "环境异常", text);
    return fail(text);
  }

  ProcessOptions options;
  options.program = npm;
  options.args = args;
  options.cwd = app_dir;
  // PATH comes first, then the variables from npm_install_env.
  options.env = {{"PATH", shell::get_extended_path()}};
  for (auto& entry : npm_install_env(registry)) options.env.push_back(std::move(entry));
  log().info("[一键安装] 执行参数: {}", list_notation(args));

  for (int attempt = 1; attempt <= MAX_NPM_ATTEMPTS; ++attempt) {
    // Emptying before every attempt means a half-finished earlier attempt leaves nothing for the
    // next one to trip over.
    if (auto prepared = prepare_sandbox_app_dir(app_dir, registry); !prepared) return prepared;
    std::string announce = fmt::format("正在安装 Veltrane ({}/{})...", attempt, MAX_NPM_ATTEMPTS);
    emit_install_progress(app, "veltrane", 72, announce);
    emit_install_log(app, announce);
    log().info("[一键安装] {}", announce);

    auto run = run_npm_once(options);
    // A spawn or wait failure is not retried, whatever the attempt.
    if (!run) return fail(run.error());

    if (run->status.success()) {
      // Output reaches the window only after the run ends, and then only as the kept tail.
      for (const std::string& line : run->kept) emit_install_log(app, line);
      emit_install_progress(app, "veltrane", 90, "Veltrane 安装完成");
      return ok();
    }

    std::string failure = fmt::format("Veltrane 安装失败，退出码: {}", optional_notation(run->status.code));
    std::string final_text = failure;
    // With 5 attempts and a 3-second delay, at most 4 retries and 12 s of waiting come before the
    // final message is given.
    if (shows_network_failure(run->kept)) {
      if (attempt < MAX_NPM_ATTEMPTS) {
        log().warn("[一键安装] {}", fmt::format("{}；检测到 GitHub 依赖拉取网络异常，{} 秒后自动重试", failure,
                                               NPM_RETRY_DELAY_SECS));
        emit_install_progress(app, "veltrane", 72, "安装依赖时网络波动，正在自动重试...");
        emit_install_log(app, fmt::format("检测到网络波动，准备在 {} 秒后自动重试...", NPM_RETRY_DELAY_SECS));
        // Goes through sleep_for so tests can replace the wait.
        sleep_for(std::chrono::seconds(NPM_RETRY_DELAY_SECS));
        continue;
      }
      final_text = fmt::format("{}；检测到 GitHub 依赖拉取网络异常，已自动重试 {} 次仍未成功，请稍后再试。", failure,
                               MAX_NPM_ATTEMPTS);
    }
    log().error("{}", final_text);
    for (const std::string& line : run->kept) emit_install_log(app, line);
    emit_install_progress(app, "veltrane", 0, "Veltrane 安装失败", final_text);
    return fail(final_text);
  }
  // The last attempt always returns, because attempt < MAX_NPM_ATTEMPTS fails there; this line is
  // reached only if MAX_NPM_ATTEMPTS were below 1.
  return fail("unreachable");
}

}  // namespace vh::installer
