/*
 * Runs the helper's diagnostic commands: installation and configuration checks, a system summary,
 * an AI round trip, a channel test and a WhatsApp login in a terminal window. Each command runs
 * the agent tool through the shell helpers, hands its text output to the `parse` readers, and
 * builds the JSON-like `Value` it returns; `check` and `channel_result` give the entries a fixed
 * shape. The channel test goes in order: status first, then a test target read from the env file,
 * then a sent message. The login writes a self-deleting script and tries each terminal in
 * `kTerminals` until one of them runs it.
 */
#include "commands/diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "commands/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::diagnostics {

namespace {

spdlog::logger& log() { return logger("veltrane_helper::commands::diagnostics"); }

// Chosen at compile time from the compiler's predefined macros, so it names the architecture the
// helper was built for; 32-bit RISC-V and any unlisted target give "unknown".
const char* build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Every doctor entry has the same four keys; a missing suggestion becomes JSON null rather than an
// absent key.
Value check(const std::string& name, bool passed, const std::string& message,
            const std::optional<std::string>& suggestion) {
  Value v = Value::object();
  v["name"] = name;
  v["passed"] = passed;
  v["message"] = message;
  v["suggestion"] = suggestion ? Value(*suggestion) : Value(nullptr);
  return v;
}

Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

// The shape every `test_channel` outcome takes; a missing error becomes null.
Value channel_result(const std::string& channel, bool success, const std::string& message,
                     const std::optional<std::string>& error) {
  Value v = Value::object();
  v["success"] = success;
  v["channel"] = channel;
  v["message"] = message;
  v["error"] = optional_text(error);
  return v;
}

// Only the space character is dropped, so "a b\tc" gives "ab\tc".
std::string remove_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// `localtime_r` uses the process's time zone and shares no static buffer; `strftime` returns 0
// when the text does not fit, which would give an empty string, but the 19-character result fits
// in 64.
std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// A text the shell reads back unchanged: single quotes, an inner ' written as '\''.
std::string shell_quote(std::string_view s) {
  // Example: it's becomes 'it'\''s', which the shell joins back into one word.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += "'";
  return out;
}

// Each of the 12 characters is drawn separately from `std::random_device`; `sizeof alphabet - 1`
// leaves out the terminating NUL, so indices run from 0 to 61.
std::string random_suffix() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 12; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
  return s;
}

// TMPDIR when it names a directory we can write to; anything else (unset, missing, a file, a
// relative path the terminal would read from its own working directory) gives /tmp. So does a
// directory where someone else could swap the script before the terminal runs it: another
// user's, or one others may write to without the sticky bit.
std::string login_script_dir() {
  std::string dir = get_env("TMPDIR").value_or("");
  struct stat st;
  if (dir.empty() || dir[0] != '/' || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      ::access(dir.c_str(), W_OK | X_OK) != 0)
    return "/tmp";
  // Mode 1777 (sticky, like /tmp) is accepted, while 0777 or 0770 without the sticky bit falls
  // back to /tmp.
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  // The directory must also belong to the effective user or to root.
  if (others_write || (st.st_uid != ::geteuid() && st.st_uid != 0)) return "/tmp";
  return dir;
}

// The login script goes to the shared temporary directory, so it is a new file with a name
// nobody can predict, created exclusively (a planted file or link makes the open fail rather
// than be written through), readable and runnable by its owner only.
Result<std::string> create_login_script(const std::string& contents, int& chmod_error) {
  std::string dir = login_script_dir();
  chmod_error = 0;
  // Only a name clash (EEXIST) moves on to a fresh name; any other open error ends the call at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}/veltrane_whatsapp_login_{}.sh", dir, random_suffix());
    // The mode passed here is reduced by the umask, which is why `fchmod` follows once the
    // contents are written.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(os_error_text(errno));
    }
    // `write` may accept only part of the buffer, so the loop advances past what was written until
    // nothing is left.
    std::string_view rest = contents;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return fail(os_error_text(err));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The umask may have taken the execute bit; set the mode on the descriptor itself.
    if (::fchmod(fd, 0700) != 0) chmod_error = errno;
    // An interrupted close counts as closed; any other close error removes the file and fails.
    if (::close(fd) != 0 && errno != EINTR) {
      int err = errno;
      ::unlink(path.c_str());
      return fail(os_error_text(err));
    }
    // A failed `fchmod` still returns the path, with the error in `chmod_error`; the caller
    // decides whether to remove the file.
    return path;
  }
  // Reached only after 100 names in a row already existed.
  return fail(os_error_text(EEXIST));
}

// Any value other than "slack" or "discord" selects the Telegram key; the value comes from the
// sandbox env file, not from this process's environment.
std::optional<std::string> read_test_target(const std::string& lower) {
  const char* key = lower == "slack"     ? "VELTRANE_SLACK_TESTCHANNELID"
                    : lower == "discord" ? "VELTRANE_DISCORD_TESTCHANNELID"
                                         : "VELTRANE_TELEGRAM_USERID";
  return config::read_env_value(sandbox::get_env_file_path(), key);
}

// How each terminal takes a program to run. They disagree, and a wrong form fails quietly:
// xterm refuses "--" and exits, xfce4-terminal 1.0 ignores it and opens a bare shell.
struct TerminalForm {
  const char* program;
  const char* run_option;
};
// Tried in this order by `start_channel_login`; the first terminal that starts the script ends the
// search.
constexpr TerminalForm kTerminals[] = {
    {"gnome-terminal", "--"}, {"xfce4-terminal", "-x"}, {"konsole", "-e"}, {"xterm", "-e"}};

// How long a terminal gets to start the script; a first gnome-terminal has to start its
// server, a loaded desktop is slow to map a window.
constexpr std::chrono::milliseconds kScriptStartBound{8000};
constexpr std::chrono::milliseconds kScriptPollInterval{50};
// The gap between SIGTERM and SIGKILL in `stop_terminal`, which polls at `kScriptPollInterval`
// meanwhile.
constexpr std::chrono::milliseconds kTerminalStopGrace{2000};

// The script removes itself as its first act, so its absence means it is running.
bool script_started(const std::string& path) {
  // `lstat` does not follow a link left at the path; any error other than ENOENT, such as EACCES,
  // counts as not started.
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Closes a terminal that never started the script (it would sit there as a bare shell),
// with whatever runs in its process group.
void stop_terminal(WatchedChild& child) {
  // SIGKILL goes to the group only when the child has still not exited after the grace period.
  child.kill_group(SIGTERM);
  auto end = std::chrono::steady_clock::now() + kTerminalStopGrace;
  while (!child.try_wait() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(kScriptPollInterval);
  if (!child.try_wait()) child.kill_group(SIGKILL);
}

// Starts one terminal on the script and answers whether the script has started in it.
// A terminal that fails is given up at once; one that exits 0 may have handed the window to
// its server (gnome-terminal does), so the script still gets the whole bound.
bool start_script_in_terminal(const TerminalForm& terminal, const std::string& script) {
  ProcessOptions options;
  options.program = terminal.program;
  options.args = {terminal.run_option, script};
  // The terminal's own output is discarded, so its reasons for failing show only in the log lines
  // below.
  Result<WatchedChild> child = spawn_watched(options, "/dev/null", "/dev/null");
  if (!child) {
    log().info("[渠道登录] 无法启动 {}: {}", terminal.program, child.error());
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + kScriptStartBound;
  for (;;) {
    // Checked before the exit status, so a terminal that ran the script and then exited quickly
    // still counts as a success.
    if (script_started(script)) return true;
    std::optional<ExitStatus> status = child->try_wait();
    if (status && !status->success()) {
      // Checked once more because the script may have removed itself between the first check and
      // the exit.
      if (script_started(script)) return true;
      log().info("[渠道登录] {} 未运行登录脚本便已退出", terminal.program);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kScriptPollInterval);
  }
  log().info("[渠道登录] {} 未在 {} 毫秒内运行登录脚本", terminal.program,
             kScriptStartBound.count());
  // A terminal that has already exited is not signalled.
  if (!child->try_wait()) stop_terminal(*child);
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Output readers

namespace parse {

bool doctor_output_invalid(std::string_view output) { return contains(output, "invalid"); }

std::string filter_ai_output(std::string_view output) {
  std::string out;
  bool first = true;
  // The first kept line opens the output without a leading line feed; each following kept line is
  // joined with one.
  for (const std::string& line : split_lines(output)) {
    if (contains(line, "ExperimentalWarning")) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

bool ai_output_failed(std::string_view filtered) {
  // The case-insensitive search applies only to "error"; the codes are plain substring tests on
  // the filtered text.
  return contains(to_lower_ascii(filtered), "error") || contains(filtered, "401") ||
         contains(filtered, "403");
}

std::optional<std::string> find_status_line(std::string_view output, std::string_view key) {
  for (const std::string& line : split_lines(output)) {
    std::string trimmed = trim(line);
    // Only bullet lines count; the original trimmed line is returned, not the normalised one.
    if (!starts_with(trimmed, "- ")) continue;
    // Example: "- Telegram : enabled" becomes "-telegram:enabled", which the key "telegram"
    // matches.
    std::string normalised = remove_spaces(to_lower_ascii(trimmed));
    bool hit = contains(normalised, key) ||
               (key == "ddingtalk" && contains(normalised, "dingtalk")) ||
               (key == "wecom" && contains(normalised, "wechat"));
    if (hit) return trimmed;
  }
  return std::nullopt;
}

// Case-sensitive substring tests on the line. Example: "- Slack: enabled, not configured" gives
// enabled true, configured false, detail "enabled, not configured".
StatusLine parse_status_line(std::string_view t) {
  StatusLine s;
  s.enabled = contains(t, "enabled");
  s.configured = contains(t, "configured") && !contains(t, "not configured");
  s.linked = contains(t, "linked");
  if (size_t colon = t.find(':'); colon != std::string_view::npos) s.detail = trim(t.substr(colon + 1));
  return s;
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    // An ESC followed by '[' starts a control sequence that runs to the first ASCII letter.
    // Example: "\x1b[31mred\x1b[0m" becomes "red".
    if (i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      // ASCII letters only: the window's locale must not turn other bytes into terminators.
      auto ascii_letter = [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
      };
      while (j < text.size() && !ascii_letter(text[j])) ++j;
      i = j < text.size() ? j + 1 : text.size();  // no final letter: the rest goes
    } else {
      ++i;  // a lone escape goes; what follows is kept
    }
  }
  return out;
}

std::optional<std::string> extract_json_block(std::string_view text) {
  std::vector<std::string> lines = split_lines(strip_escape_sequences(text));
  if (lines.empty()) return std::nullopt;
  // A line that starts with '[' counts as opening only when a quote, bracket, brace or digit
  // follows, so a log prefix such as "[info]" is not taken for an array.
  auto opens = [](const std::string& line) {
    std::string_view t = trim_view(line);
    if (starts_with(t, "{")) return true;
    if (t.size() >= 2 && t[0] == '[') {
      char n = t[1];
      return n == '"' || n == '[' || n == '{' || (n >= '0' && n <= '9');
    }
    return false;
  };
  auto closes = [](const std::string& line) {
    std::string_view t = trim_view(line);
    return ends_with(t, "}") || t == "]" || t == "}," || t == "],";
  };
  size_t first = 0;
  while (first < lines.size() && !opens(lines[first])) ++first;
  if (first == lines.size()) return std::nullopt;
  size_t last = lines.size();
  while (last > 0 && !closes(lines[last - 1])) --last;
  if (last == 0) return std::nullopt;
  --last;
  // A closer that comes before every opener gives nothing.
  if (last < first) return std::nullopt;
  std::string block;
  for (size_t i = first; i <= last; ++i) {
    if (i > first) block += '\n';
    block += lines[i];
  }
  return block;
}

bool send_succeeded(std::string_view output) {
  std::optional<std::string> block = extract_json_block(output);
  // With no JSON block, success means that neither "error" nor "failed" appears in any case.
  if (!block) {
    log().info("[渠道测试] 未提取到 JSON，检查关键词");
    std::string lower = to_lower_ascii(output);
    return !contains(lower, "error") && !contains(lower, "failed");
  }
  log().info("[渠道测试] 提取到 JSON: {}", *block);
  // With exceptions disabled, bad JSON yields a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(*block, nullptr, false);
  if (doc.is_discarded()) {
    log().info("[渠道测试] JSON 解析失败");
    return false;
  }
  // Only a boolean true counts; a string "true" does not.
  auto is_true = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
  };
  bool ok = false, success = false, message_id = false, payload_ok = false,
       payload_message_id = false, payload_result_message_id = false;
  if (doc.is_object()) {
    ok = is_true(doc, "ok");
    success = is_true(doc, "success");
    // Key presence is enough for the messageId tests, whatever the value, even null.
    message_id = doc.contains("messageId");
    auto payload = doc.find("payload");
    if (payload != doc.end() && payload->is_object()) {
      payload_ok = is_true(*payload, "ok");
      payload_message_id = payload->contains("messageId");
      auto result = payload->find("result");
      payload_result_message_id =
          result != payload->end() && result->is_object() && result->contains("messageId");
    }
  }
  log().info(
      "[渠道测试] 判断条件: ok={}, success={}, messageId={}, payload.ok={}, payload.messageId={}, "
      "payload.result.messageId={}",
      ok, success, message_id, payload_ok, payload_message_id, payload_result_message_id);
  // Any one signal is enough. Example: {"payload":{"result":{"messageId":"42"}}} counts as sent.
  return ok || success || message_id || payload_ok || payload_message_id ||
         payload_result_message_id;
}

}  // namespace parse

// ---------------------------------------------------------------------------------------------
// Commands

CommandResult run_doctor() {
  log().info("[诊断] 开始运行系统诊断...");
  log().info("[诊断] 检查 Veltrane 安装状态...");
  std::optional<std::string> tool = shell::find_veltrane_path();
  log().info("[诊断] Veltrane 安装: {}", tool ? "✓" : "✗");

  Value checks = Value::array();
  // The tool, Node, the config file and the env file are always checked; the doctor run is added
  // only when the tool was found, so the array holds four or five entries.
  checks.push_back(tool ? check("Veltrane 安装", true, "Veltrane 已安装", std::nullopt)
                        : check("Veltrane 安装", false, "Veltrane 未安装",
                                "运行: npm install -g veltrane"));

  Result<std::string> node = shell::get_command_version("node");
  checks.push_back(node ? check("Node.js", true, *node, std::nullopt)
                        : check("Node.js", false, "未安装", "请安装 Node.js 22+"));

  std::string config_path = sandbox::get_config_file_path();
  checks.push_back(path_exists(config_path)
                       ? check("配置文件", true, fmt::format("配置文件存在: {}", config_path),
                               std::nullopt)
                       : check("配置文件", false, "配置文件不存在", "运行 veltrane 初始化配置"));

  std::string env_path = sandbox::get_env_file_path();
  checks.push_back(path_exists(env_path)
                       ? check("环境变量", true, fmt::format("环境变量文件存在: {}", env_path),
                               std::nullopt)
                       : check("环境变量", false, "环境变量文件不存在", "请配置 AI API Key"));

  if (tool) {
    Result<std::string> out = shell::run_veltrane_command(shell::agent_cli::doctor());
    if (!out)
      checks.push_back(check("Veltrane Doctor", false, out.error(), std::nullopt));
    else
      checks.push_back(
          check("Veltrane Doctor", !parse::doctor_output_invalid(*out), *out, std::nullopt));
  }
  return checks;
}

CommandResult get_system_info() {
  log().info("[系统信息] 获取系统信息...");
  std::string os = sandbox::get_platform();
  std::string arch = build_arch();
  log().info("[系统信息] OS: {}, Arch: {}", os, arch);

  // Example: a line VERSION_ID="22.04" gives 22.04 once the quotes are removed; a failing command
  // gives "unknown".
  Result<std::string> os_version = shell::run_bash_command(
      "cat /etc/os-release | grep VERSION_ID | cut -d'=' -f2 | tr -d '\"'");

  std::optional<std::string> tool = shell::find_veltrane_path();
  std::optional<std::string> version;
  if (tool) {
    // A failing version command leaves `veltrane_version` null even though the tool is installed.
    if (Result<std::string> v = shell::run_veltrane_command(shell::agent_cli::version())) version = *v;
  }
  Result<std::string> node = shell::get_command_version("node");

  Value info = Value::object();
  info["os"] = os;
  info["os_version"] = os_version ? trim(*os_version) : std::string("unknown");
  info["arch"] = arch;
  info["veltrane_installed"] = tool.has_value();
  info["veltrane_version"] = optional_text(version);
  info["node_version"] = node ? Value(*node) : Value(nullptr);
  info["config_dir"] = sandbox::get_veltrane_dir();
  return info;
}

CommandResult test_ai_connection() {
  log().info("[AI测试] 开始测试 AI 连接...");
  // The latency covers only the agent command, and is reported even when that command fails.
  auto start = std::chrono::steady_clock::now();
  log().info("[AI测试] 执行: veltrane agent --local --to +1234567890 --message 回复 OK");
  Result<std::string> out = shell::run_veltrane_command(shell::agent_cli::agent_local_test());
  uint64_t latency = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  log().info("[AI测试] 命令执行完成, 耗时: {}ms", latency);

  // Every key is present from the start; only the outcome below overwrites `success`, `response`
  // and `error`.
  Value result = Value::object();
  result["success"] = false;
  result["provider"] = "current";
  result["model"] = "default";
  result["response"] = nullptr;
  result["error"] = nullptr;
  result["latency_ms"] = latency;
  if (!out) {
    result["error"] = out.error();
    return result;
  }
  log().debug("[AI测试] 原始输出: {}", *out);
  std::string filtered = parse::filter_ai_output(*out);
  if (parse::ai_output_failed(filtered)) {
    log().warn("[AI测试] ✗ AI 连接测试失败: {}", filtered);
    result["error"] = filtered;
  } else {
    log().info("[AI测试] ✓ AI 连接测试成功");
    result["success"] = true;
    result["response"] = filtered;
  }
  return result;
}

CommandResult test_channel(const std::string& c) {
  // `lower` keeps its spaces for the JSON lookup and the agent commands, while `key` has them
  // removed for matching the text status lines.
  const std::string lower = to_lower_ascii(c);
  const std::string key = remove_spaces(lower);
  log().info("[渠道测试] 测试渠道: {}", c);
  log().info("[渠道测试] 步骤1: 检查渠道状态...");

  // Step 1: the channel's state. Either a usable, configured state with its word, or the
  // reason it is not usable.
  std::optional<std::string> state_word;
  std::optional<std::string> state_text;
  Result<std::string> status = shell::run_veltrane_command(shell::agent_cli::channels_status());
  if (!status) {
    state_text = fmt::format("命令执行失败: {}", status.error());
    log().info("[渠道测试] {}", *state_text);
  } else {
    log().info("[渠道测试] status 命令执行成功");
    // The bullet-line format is tried first; the JSON form is read only when no line names the
    // channel.
    if (std::optional<std::string> line = parse::find_status_line(*status, key)) {
      parse::StatusLine s = parse::parse_status_line(*line);
      log().info("[渠道测试] {} 状态: {}", c,
                 fmt::format("enabled={}, configured={}, linked={}", s.enabled, s.configured,
                             s.linked));
      // An unconfigured channel returns at once with the command that adds it; no message is sent.
      if (!s.configured) {
        log().info("[渠道测试] {} 未配置", c);
        return channel_result(c, false, fmt::format("{} 未配置", c),
                              fmt::format("请运行: veltrane channels add --channel {}", lower));
      }
      // Example: a configured, unlinked line "- Slack: enabled, configured" gives the word
      // "enabled, configured"; a line without a colon gives "已配置".
      state_word = s.linked ? "已链接" : !s.detail.empty() ? s.detail : "已配置";
    } else if (std::optional<std::string> block = parse::extract_json_block(*status)) {
      nlohmann::json doc = nlohmann::json::parse(*block, nullptr, false);
      if (!doc.is_discarded() && doc.is_object()) {
        auto channels = doc.find("channels");
        if (channels != doc.end() && channels->is_object()) {
          auto entry = channels->find(lower);
          if (entry != channels->end() && entry->is_object()) {
            auto conf = entry->find("configured");
            bool configured = conf != entry->end() && conf->is_boolean() && conf->get<bool>();
            auto linked = entry->find("linked");
            bool is_linked = linked != entry->end() && linked->is_boolean() && linked->get<bool>();
            if (configured) state_word = is_linked ? "已链接" : "已配置";
          }
        }
      }
    }
    if (!state_word) {
      state_text = fmt::format("无法解析 {} 的状态", c);
      log().info("[渠道测试] {}", *state_text);
    }
  }
  if (!state_word) {
    log().info("[渠道测试] {} 状态检查失败，不发送测试消息", c);
    return channel_result(c, false, fmt::format("{} 未连接", c), state_text);
  }

  // Step 2: the test target.
  log().info("[渠道测试] {} 状态正常 ({})", c, *state_word);
  // Only these three channels send a test message; every other configured channel passes on its
  // status alone.
  if (lower != "slack" && lower != "discord" && lower != "telegram") {
    log().info("[渠道测试] {} 不需要发送测试消息（状态检查即可）", c);
    return channel_result(c, true, fmt::format("{} 状态正常 ({})", c, *state_word), std::nullopt);
  }
  log().info("[渠道测试] 步骤2: 获取测试目标...");
  std::optional<std::string> target = read_test_target(lower);
  // A missing test target still counts as a success; the message carries the hint naming the
  // variable to set.
  if (!target) {
    std::string hint = lower == "slack"     ? "请配置 VELTRANE_SLACK_TESTCHANNELID"
                       : lower == "discord" ? "请配置 VELTRANE_DISCORD_TESTCHANNELID"
                                            : "请配置 VELTRANE_TELEGRAM_USERID";
    log().info("[渠道测试] {} 未配置测试目标，跳过发送消息 ({})", c, hint);
    return channel_result(c, true, fmt::format("{} 状态正常 ({}) - {}", c, *state_word, hint),
                          std::nullopt);
  }

  // Step 3: the test message.
  log().info("[渠道测试] 步骤3: 发送测试消息到 {}...", *target);
  // The local time makes each test message distinguishable in the channel.
  std::string text = "🤖 Veltrane 测试消息\n\n✅ 连接成功！\n⏰ " + local_time_now();
  log().info("[渠道测试] 执行: veltrane message send --channel {} --target {} ...", lower, *target);
  Result<std::string> sent =
      shell::run_veltrane_command(shell::agent_cli::message_send(lower, *target, text));
  if (!sent) {
    log().info("[渠道测试] ✗ {} 发送命令执行失败: {}", c, sent.error());
    return channel_result(c, false, fmt::format("{} 消息发送失败", c), sent.error());
  }
  log().info("[渠道测试] 发送命令输出长度: {}", sent->size());
  if (parse::send_succeeded(*sent)) {
    log().info("[渠道测试] ✓ {} 测试消息发送成功", c);
    return channel_result(c, true, fmt::format("{} 测试消息已发送 ({})", c, *state_word),
                          std::nullopt);
  }
  log().info("[渠道测试] ✗ {} 测试消息发送失败", c);
  // The raw send output is returned as the error so the page can show what the tool said.
  return channel_result(c, false, fmt::format("{} 消息发送失败", c), *sent);
}

CommandResult start_channel_login(const std::string& channel_type) {
  log().info("[渠道登录] 开始渠道登录流程: {}", channel_type);
  // The match is exact and case-sensitive: "WhatsApp" is refused.
  if (channel_type != "whatsapp") return fail(fmt::format("不支持 {} 的登录向导", channel_type));

  log().info("[渠道登录] WhatsApp 登录流程...");
  log().info("[渠道登录] 启用 whatsapp 插件...");
  (void)shell::run_veltrane_command(shell::agent_cli::plugins_enable("whatsapp"));

  // The terminal must run the same executable the program found; after a one-click install
  // it lives only in the sandbox, and its node only on the extended PATH.
  std::optional<std::string> tool = shell::find_veltrane_path();
  if (!tool) return fail("找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装");

  std::string login_line;
  // Each argument is appended after a space without quoting.
  for (const std::string& arg : shell::agent_cli::channels_login_whatsapp()) login_line += " " + arg;
  // The script deletes itself first, which `script_started` watches for. It runs with the extended
  // PATH, sources the env file with errors hidden, calls the quoted tool path and waits for Enter
  // so the window stays open.
  std::string script = fmt::format(
      "#!/bin/bash\n"
      "rm -f -- \"$0\"\n"
      "export PATH={}\n"
      "source {} 2>/dev/null\n"
      "clear\n"
      "echo \"📱 WhatsApp 登录向导\"\n"
      "echo \"\"\n"
      "{}{}\n"
      "echo \"\"\n"
      "read -p \"按回车键关闭...\"\n",
      shell_quote(shell::get_extended_path()), shell_quote(sandbox::get_env_file_path()),
      shell_quote(*tool), login_line);

  // Each terminal gets a file of its own: one that starts the script late, after we gave up on
  // it, then finds nothing to run instead of taking the next terminal's script from it.
  for (const TerminalForm& terminal : kTerminals) {
    int chmod_error = 0;
    // A new file is made for each terminal, so a failure to create one stops the whole login, not
    // just that terminal.
    Result<std::string> path = create_login_script(script, chmod_error);
    if (!path) return fail(fmt::format("创建脚本失败: {}", path.error()));
    // A mode that could not be set aborts the login rather than trying the next terminal.
    if (chmod_error != 0) {
      ::unlink(path->c_str());
      return fail(fmt::format("设置权限失败: {}", os_error_text(chmod_error)));
    }
    if (start_script_in_terminal(terminal, *path))
      return Value("已在新终端窗口中启动 WhatsApp 登录，请查看弹出的终端窗口并扫描二维码");
    ::unlink(path->c_str());
  }
  // Reached only when no terminal in `kTerminals` started its script.
  return fail("无法启动终端，请手动运行: veltrane channels login --channel whatsapp");
}

}  // namespace vh::diagnostics
