/*
 * Runs the agent, bash and `--version` probes as child processes, each with a PATH built here, and
 * supplies the agent's gateway token. An agent run first locates the executable with
 * find_veltrane_path, then builds the PATH with get_extended_path and gets the token with
 * gateway_token, and picks a time bound with agent_cli::is_quick before calling run_capture. Three
 * pieces of state are shared by all threads: the cached PATH (behind its own mutex), the fallback
 * token (behind token_mutex) and the quick bound (an atomic that tests may lower). Only the PATH
 * cache needs an explicit reset, and only tests do that.
 */
#include "utils/shell.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"

namespace vh::shell {
namespace {

// Looks the named logger up again on every call, so no logger reference is stored in this file.
spdlog::logger& log() { return logger("veltrane_helper::utils::shell"); }

// Guards path_cache; the PATH itself is built outside the lock, so the lock is never held across
// filesystem checks.
std::mutex path_cache_mutex;
std::optional<std::string> path_cache;

// The default quick bound is 20 seconds; the atomic lets tests change it while other threads are
// reading it.
constexpr std::chrono::milliseconds kQuickRunBound{20000};
std::atomic<long long> quick_bound_ms{kQuickRunBound.count()};

// "/usr/bin/git" gives "git"; a path without a slash is returned whole.
std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The version the nvm default alias names, with one leading "v" removed; nothing when the file
// cannot be read or is empty.
std::optional<std::string> nvm_default_version(const std::string& home) {
  auto content = read_file(home + "/.nvm/alias/default");
  // Content that is not UTF-8 is treated the same as a missing file.
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  std::string version = trim(*content);
  if (version.empty()) return std::nullopt;
  // Only one "v" is removed: "v22.12.0\n" is trimmed and becomes "22.12.0", and callers put the
  // "v" back in front when they build the directory name.
  if (version[0] == 'v') version.erase(0, 1);
  return version;
}

// "/a/bin/node" gives "/a/bin"; a path with no slash, or one whose only slash is the first
// character, gives an empty string.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

namespace {

constexpr size_t kGatewayTokenLength = 27;

std::mutex token_mutex;
// Used only while the token file cannot be written: one value for the whole process, so the
// agent's runs and the gateway still agree.
std::optional<std::string> unsaved_token;

// The text must be exactly 27 bytes long and contain only a–z; upper case, digits or whitespace
// make it invalid.
bool is_gateway_token(std::string_view s) {
  return s.size() == kGatewayTokenLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Letters a-z, each drawn uniformly from the system's random source.
std::string random_gateway_token() {
  // A function-local static runs sodium_init once, even when several threads reach this line.
  static const bool ready = sodium_init() >= 0;
  (void)ready;  // randombytes works without it; it only picks the source early
  std::string token(kGatewayTokenLength, 'a');
  // randombytes_uniform(26) returns a value in 0..25 without modulo bias, so every letter is
  // equally likely.
  for (char& c : token) c = static_cast<char>('a' + randombytes_uniform(26));
  return token;
}

// The token kept in its file, or nothing when the file is missing (`missing` set), unreadable
// or does not hold a token (a final line feed of a hand-written file is allowed). Only a regular
// file of ours counts: a link there is not followed (it could lead to any file of the user's),
// and another user's file is not trusted. One left readable by others is made private first.
std::optional<std::string> read_token_file(const std::string& path, bool& missing, std::string& why) {
  // O_NOFOLLOW makes the open fail with ELOOP when the path is a link. O_NONBLOCK keeps a FIFO at
  // that path from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Only ENOENT counts as missing. Any other error (EACCES, ELOOP, …) makes the caller replace the
  // file rather than create it.
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) {
    why = errno == ELOOP ? "是符号链接" : os_error_text(errno);
    return std::nullopt;
  }
  // Closes the descriptor on every return path below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = os_error_text(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "不是普通文件";
    return std::nullopt;
  }
  if (st.st_uid != ::geteuid()) {
    why = "属于其他用户";
    return std::nullopt;
  }
  // A token and a line feed, and one byte more to tell a longer file.
  char buf[kGatewayTokenLength + 2];
  size_t got = 0;
  // At most 29 bytes are read. A file holding the 27 letters plus "\n" gives 28 bytes and passes
  // the check. A file holding the letters plus "\n\n" gives 29 bytes; only one line feed is
  // stripped, so it is rejected.
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  std::string_view text(buf, got);
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!is_gateway_token(text)) {
    why = fmt::format("内容不是 {} 个小写字母", kGatewayTokenLength);
    return std::nullopt;
  }
  // The mode is tightened only after the content has been checked, and fchmod acts on the open
  // descriptor, so it changes the file that was actually read.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    why = fmt::format("无法设为仅本人可读: {}", os_error_text(errno));
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::string gateway_token() {
  // A non-empty value in the environment bypasses the file and the lock entirely.
  if (auto v = get_env(GATEWAY_TOKEN_SETTING); v && !v->empty()) return *v;
  // The lock serialises the threads of this process; another process creating the file at the same
  // moment is handled by the refuse mode below.
  std::lock_guard lock(token_mutex);
  std::string path = sandbox::get_gateway_token_path();
  // Two rounds: a first creation that another process wins is read back in the second.
  for (int round = 0; round < 2; ++round) {
    bool missing = false;
    std::string why;
    if (auto token = read_token_file(path, missing, why)) return *token;
    // A file that simply does not exist yet is created without a warning.
    if (!missing) log().warn("[Shell] 网关令牌文件不可用 ({}), 将生成新令牌: {}", why, path);
    (void)sandbox::ensure_veltrane_dir();
    std::string token = random_gateway_token();
    // A missing file is created only where none has appeared meanwhile; a bad one is replaced.
    auto written = write_private_file_atomic(path, token, missing ? ExistingMode::refuse : ExistingMode::replace);
    if (written) {
      log().info("[Shell] 已生成网关令牌: {}", path);
      return token;
    }
    // The EEXIST case is recognised by comparing the error text. In that case another process
    // created the file first, and the second round reads its token.
    if (missing && written.error() == os_error_text(EEXIST)) continue;
    log().warn("[Shell] 无法保存网关令牌 {}: {}", path, written.error());
    break;
  }
  // The fallback token is generated once and returned by every later call that also fails to save.
  if (!unsaved_token) unsaved_token = random_gateway_token();
  return *unsaved_token;
}

std::string get_extended_path() {
  {
    std::lock_guard lock(path_cache_mutex);
    // The first PATH stored in the cache is the one every later call receives; a call that raced
    // with another may return its own copy once.
    if (path_cache) return *path_cache;
  }
  std::string inherited = get_env("PATH").value_or("");
  // A PATH that is not valid UTF-8 is dropped completely rather than partly kept.
  if (!is_valid_utf8(inherited)) inherited.clear();

  std::vector<std::string> entries;
  // This is the parent directory of the sandbox node binary, which is "{node}/bin".
  entries.push_back(parent_of(sandbox::get_sandbox_node_path()));
  entries.push_back(sandbox::get_sandbox_app_dir() + "/node_modules/.bin");
  // These fixed directories come before the inherited PATH, so their programs win over the user's
  // PATH.
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"})
    entries.emplace_back(dir);
  if (auto home = sandbox::home_dir()) {
    const std::string& h = *home;
    // The nvm default directory is added without checking that it exists; from the list below,
    // only the first version directory that exists is added.
    if (auto version = nvm_default_version(h))
      entries.push_back(h + "/.nvm/versions/node/v" + *version + "/bin");
    for (const char* version : {"v22.22.0", "v22.12.0", "v22.11.0", "v22.0.0", "v23.0.0"}) {
      std::string dir = h + "/.nvm/versions/node/" + version + "/bin";
      if (path_exists(dir)) {
        entries.push_back(dir);
        break;
      }
    }
    // These tool directories are added whether or not they exist.
    for (const char* rel :
         {"/.fnm/aliases/default/bin", "/.volta/bin", "/.asdf/shims", "/.local/share/mise/shims"})
      entries.push_back(h + rel);
  }
  // The user's own PATH always comes last. The result reads sandbox node bin, sandbox .bin, the
  // fixed directories, nvm and other tools, then the inherited PATH.
  if (!inherited.empty()) entries.push_back(inherited);

  std::string path;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) path += ':';
    path += entries[i];
  }
  std::lock_guard lock(path_cache_mutex);
  if (!path_cache) path_cache = path;
  return path;
}

void reset_extended_path_cache_for_tests() {
  std::lock_guard lock(path_cache_mutex);
  path_cache.reset();
}

std::optional<std::string> find_veltrane_path() {
  std::string sandboxed = sandbox::get_sandbox_veltrane_path();
  // Only existence is tested, not whether the file can be executed.
  if (path_exists(sandboxed)) {
    log().info("[Shell] 在沙箱中找到 veltrane: {}", sandboxed);
    return sandboxed;
  }

  std::vector<std::string> candidates = {"/usr/local/bin/veltrane", "/opt/homebrew/bin/veltrane",
                                         "/usr/bin/veltrane"};
  if (auto home = sandbox::home_dir()) {
    const std::string& h = *home;
    candidates.push_back(h + "/.npm-global/bin/veltrane");
    for (const char* version :
         {"v22.0.0", "v22.1.0", "v22.2.0", "v22.11.0", "v22.12.0", "v23.0.0"})
      candidates.push_back(h + "/.nvm/versions/node/" + version + "/bin/veltrane");
    if (auto version = nvm_default_version(h))
      candidates.push_back(h + "/.nvm/versions/node/v" + *version + "/bin/veltrane");
    for (const char* rel :
         {"/.fnm/aliases/default/bin/veltrane", "/.volta/bin/veltrane", "/.pnpm/bin/veltrane",
          "/Library/pnpm/veltrane", "/.asdf/shims/veltrane", "/.local/share/mise/shims/veltrane",
          "/.yarn/bin/veltrane", "/.config/yarn/global/node_modules/.bin/veltrane"})
      candidates.push_back(h + rel);
  }
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) {
      log().info("[Shell] 在 {} 找到 veltrane", candidate);
      return candidate;
    }
  }

  // `which` in our own environment: the bare name is then found through the extended PATH.
  ProcessOptions which;
  which.program = "which";
  which.args = {"veltrane"};
  // On success the bare name is returned instead of a full path.
  if (auto r = run_capture(which); r && r->status.success()) return std::string("veltrane");

  // The output is already trimmed by run_bash_command, and it is accepted only when it names a
  // file that exists.
  auto from_shell = run_bash_command(
      "source ~/.zshrc 2>/dev/null || source ~/.bashrc 2>/dev/null; which veltrane 2>/dev/null");
  if (from_shell && !from_shell->empty() && path_exists(*from_shell)) {
    log().info("[Shell] 通过用户 shell 找到 veltrane: {}", *from_shell);
    return *from_shell;
  }
  return std::nullopt;
}

// npm_config_strict_ssl is deliberately absent: the mirrors are reached with TLS verified.
std::vector<std::pair<std::string, std::string>> mirror_env() {
  std::string registry = DEFAULT_NPM_REGISTRY;
  if (!registry.empty() && registry.back() == '/') registry.pop_back();
  const std::string binary = NPM_MIRROR_BINARY_BASE;
  // The same key appears twice with two values, so both the scp-style and the ssh-style GitHub
  // prefixes are rewritten to HTTPS. The third entry then maps that HTTPS base onto the proxy
  // prefix.
  const std::string github_key = std::string("url.") + GITHUB_HTTPS_BASE + ".insteadOf";
  return {
      {"npm_config_registry", registry},
      {"npm_config_disturl", binary + "/binaries/node"},
      {"npm_config_sharp_binary_host", binary + "/binaries/sharp"},
      {"npm_config_sqlite3_binary_site", binary + "/binaries/sqlite3"},
      {"npm_config_audit", "false"},
      {"npm_config_fund", "false"},
      {"npm_config_fetch_retries", "5"},
      {"npm_config_fetch_retry_mintimeout", "20000"},
      {"npm_config_fetch_retry_maxtimeout", "180000"},
      {"npm_config_fetch_timeout", "600000"},
      {"npm_config_timeout", "300"},
      {"npm_config_userconfig", "/dev/null"},
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GIT_HTTP_LOW_SPEED_LIMIT", "1"},
      {"GIT_HTTP_LOW_SPEED_TIME", "300"},
      {"GIT_CONFIG_COUNT", "3"},
      {"GIT_CONFIG_KEY_0", github_key},
      {"GIT_CONFIG_VALUE_0", GITHUB_SCP_PREFIX},
      {"GIT_CONFIG_KEY_1", github_key},
      {"GIT_CONFIG_VALUE_1", GITHUB_SSH_URL_PREFIX},
      {"GIT_CONFIG_KEY_2",
       std::string("url.") + GITHUB_PROXY_PREFIX + GITHUB_HTTPS_BASE + ".insteadOf"},
      {"GIT_CONFIG_VALUE_2", GITHUB_HTTPS_BASE},
  };
}

std::chrono::milliseconds quick_run_bound() { return std::chrono::milliseconds(quick_bound_ms.load()); }

void set_quick_run_bound_for_tests(std::chrono::milliseconds bound) {
  // A zero or negative bound restores the 20000 ms default.
  quick_bound_ms = bound.count() > 0 ? bound.count() : kQuickRunBound.count();
}

std::string timeout_text(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound) {
  std::string line = base_name(program);
  for (const auto& a : args) line += " " + a;
  // 1500 ms gives (1500+999)/1000 = 2, and 20000 ms gives 20.
  long long seconds = (bound.count() + 999) / 1000;  // a bound under a second still reads "1"
  return fmt::format("{} 超过 {} 秒没有响应，已停止", line, seconds);
}

Result<std::string> run_veltrane_command(const std::vector<std::string>& args) {
  log().debug("[Shell] 执行 veltrane 命令: {}", list_notation(args));
  std::string app_dir = sandbox::get_sandbox_app_dir();

  auto path = find_veltrane_path();
  if (!path) {
    log().warn("[Shell] 找不到 veltrane 命令");
    return fail("找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装");
  }
  // An agent found outside the sandbox needs this directory as its working directory.
  (void)create_dir_all(app_dir, 0777);
  log().debug("[Shell] veltrane 路径: {}", *path);
  std::string extended = get_extended_path();
  log().debug("[Shell] 扩展 PATH: {}", extended);

  ProcessOptions options;
  // A .cmd script is not started directly but through `cmd /c`.
  if (path->size() >= 4 && ends_with(*path, ".cmd")) {
    options.program = "cmd";
    options.args = {"/c", *path};
  } else {
    options.program = *path;
  }
  options.args.insert(options.args.end(), args.begin(), args.end());
  // gateway_token may create the token file the first time it is called.
  options.env = {{"VELTRANE_GATEWAY_TOKEN", gateway_token()}, {"PATH", extended}};
  // Only `plugins install` gets the npm and git mirror variables.
  if (args.size() >= 2 && args[0] == "plugins" && args[1] == "install")
    for (auto& kv : mirror_env()) options.env.push_back(std::move(kv));
  options.cwd = app_dir;
  // Other command lines get no timeout and may run for as long as they need.
  if (agent_cli::is_quick(args)) options.timeout = quick_run_bound();

  auto run = run_capture(options);
  if (!run) {
    log().warn("[Shell] 执行 veltrane 失败: {}", run.error());
    return fail(fmt::format("执行 veltrane 失败: {}", run.error()));
  }
  if (run->timed_out) {
    std::string text = timeout_text("veltrane", args, *options.timeout);
    log().warn("[Shell] {}", text);
    return fail(text);
  }
  log().debug("[Shell] 命令退出码: {}", optional_notation(run->status.code));
  std::string out = lossy_utf8(run->out);
  std::string err = lossy_utf8(run->err);
  if (!run->status.success()) {
    log().debug("[Shell] 命令执行失败, stderr: {}", err);
    // The failure text is stdout and stderr joined by a line feed and trimmed; if stdout is empty,
    // it is just stderr.
    return fail(trim(out + "\n" + err));
  }
  log().debug("[Shell] 命令执行成功, stdout 长度: {}", out.size());
  return out;
}

Result<std::string> run_bash_command(const std::string& script) {
  ProcessOptions options;
  options.program = "bash";
  options.args = {"-c", script};
  options.env = {{"PATH", get_extended_path()}};
  auto run = run_capture(options);
  if (!run) return fail(run.error());
  if (!run->status.success()) {
    std::string err = trim(lossy_utf8(run->err));
    // Stderr is preferred; the exit code is used only when stderr is empty.
    if (!err.empty()) return fail(err);
    return fail(fmt::format("Command failed with exit code: {}",
                            optional_notation(run->status.code)));
  }
  return trim(lossy_utf8(run->out));
}

Result<std::string> get_command_version(const std::string& program) {
  ProcessOptions options;
  options.program = program;
  options.args = {"--version"};
  options.env = {{"PATH", get_extended_path()}};
  options.timeout = quick_run_bound();
  auto run = run_capture(options);
  if (!run) return fail(run.error());
  if (run->timed_out) return fail(timeout_text(program, options.args, *options.timeout));
  // The failure text can be empty when the program wrote nothing to stderr.
  if (!run->status.success()) return fail(trim(lossy_utf8(run->err)));
  return trim(lossy_utf8(run->out));
}

// True when `git --version` exits successfully within the quick bound.
bool is_git_available() { return get_command_version("git").has_value(); }

namespace agent_cli {
std::vector<std::string> plugins_list() { return {"plugins", "list"}; }
std::vector<std::string> plugins_install(const std::string& package) {
  return {"plugins", "install", package};
}
std::vector<std::string> plugins_enable(const std::string& plugin_id) {
  return {"plugins", "enable", plugin_id};
}
std::vector<std::string> gateway_stop() { return {"gateway", "stop"}; }
std::vector<std::string> gateway_run(unsigned short port) {
  return {"gateway", "--port", std::to_string(port)};
}
std::vector<std::string> health() { return {"health", "--timeout", "2000"}; }
std::vector<std::string> version() { return {"--version"}; }
std::vector<std::string> config_set_gateway_mode_local() {
  return {"config", "set", "gateway.mode", "local"};
}
std::vector<std::string> doctor() { return {"doctor"}; }
std::vector<std::string> agent_local_test() {
  return {"agent", "--local", "--to", "+1234567890", "--message", "回复 OK"};
}
std::vector<std::string> channels_status() { return {"channels", "status"}; }
std::vector<std::string> message_send(const std::string& channel, const std::string& target,
                                      const std::string& message) {
  // Only the channel is lower-cased; the target and the message pass through as given.
  return {"message",  "send",   "--channel", to_lower_ascii(channel), "--target",
          target,     "--message", message,  "--json"};
}
std::vector<std::string> channels_login_whatsapp() {
  return {"channels", "login", "--channel", "whatsapp", "--verbose"};
}
bool is_quick(const std::vector<std::string>& args) {
  // This is a prefix match: {"plugins","enable","x"} and {"health","--timeout","2000"} are quick,
  // while {"plugins","install","x"} and {"gateway","--port","1"} are not.
  auto is = [&](std::initializer_list<const char*> words) {
    if (args.size() < words.size()) return false;
    size_t i = 0;
    for (const char* w : words)
      if (args[i++] != w) return false;
    return true;
  };
  // `--version` counts as quick only when it is the single argument.
  return (args.size() == 1 && args[0] == "--version") || is({"plugins", "list"}) ||
         is({"plugins", "enable"}) || is({"gateway", "stop"}) || is({"health"}) ||
         is({"config", "set"}) || is({"channels", "status"});
}
}  // namespace agent_cli

}  // namespace vh::shell
