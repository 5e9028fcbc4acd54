// Gateway service control: the port probes, the background start, and the start, stop and
// restart sequences.
#include "commands/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::service {

namespace {

spdlog::logger& log() { return logger("veltrane_helper::commands::service"); }
spdlog::logger& shell_log() { return logger("veltrane_helper::utils::shell"); }

void real_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }
std::atomic<SleepFn> g_sleep{&real_sleep};

void wait_seconds(int seconds) { g_sleep.load()(std::chrono::milliseconds(seconds * 1000)); }

// One lock for start, stop and restart: a start and a stop must never interleave.
std::mutex& service_mutex() {
  static std::mutex m;
  return m;
}

std::optional<uint32_t> parse_pid(std::string_view text) {
  std::string_view t = trim_view(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

// lsof restricted to TCP sockets in LISTEN state on the gateway port, numeric output, PIDs
// only. Found on the application's own PATH. Nothing (or a failure) gives the empty text.
std::optional<std::string> run_port_probe() {
  ProcessOptions opts;
  opts.program = "lsof";
  opts.args = {"-nP", fmt::format("-iTCP:{}", GATEWAY_PORT), "-sTCP:LISTEN", "-t"};
  auto out = run_capture(opts);
  if (!out || !out->status.success()) return std::nullopt;
  return lossy_utf8(out->out);
}

std::string pid_list_text(const std::vector<uint32_t>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

void kill_process(uint32_t pid, bool force) {
  log().info("[服务] 杀死进程 PID: {}, force: {}", pid, force ? "true" : "false");
  ProcessOptions opts;
  opts.program = "kill";
  opts.args = {force ? "-9" : "-TERM", std::to_string(pid)};
  (void)run_capture(opts);  // the re-checks of the port decide the outcome
}

// A log file the gateway can append to; when it cannot be opened the gateway's stream goes
// where the application's own stream goes. The child closes its descriptor before it opens the
// replacement, so "/proc/self/fd/N" would name nothing there (and fail the whole start): the
// application's own entry is used instead, while it can be reopened at all. A stream that
// cannot be reopened (a socket, a closed descriptor) gives /dev/null, so the gateway still
// starts.
std::string log_target_or_inherited(const std::string& path, int inherited_fd) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ::close(fd);
    return path;
  }
  std::string own = fmt::format("/proc/{}/fd/{}", ::getpid(), inherited_fd);
  fd = ::open(own.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return "/dev/null";
  ::close(fd);
  return own;
}

bool ends_with_cmd(const std::string& path) { return path.size() > 3 && ends_with(path, ".cmd"); }

Result<Value> start_body() {
  log().info("[服务] 启动服务...");
  if (find_gateway_pid()) {
    log().info("[服务] 服务已在运行中");
    return fail("服务已在运行中");
  }
  auto tool = shell::find_veltrane_path();
  if (!tool) {
    log().info("[服务] 找不到 veltrane 命令");
    return fail("找不到 veltrane 命令，请先通过 npm install -g veltrane 安装");
  }
  log().info("[服务] veltrane 路径: {}", *tool);
  log().info("[服务] 后台启动 gateway...");
  if (auto spawned = spawn_gateway_process(); !spawned)
    return fail(fmt::format("启动服务失败: {}", spawned.error()));

  log().info("[服务] 等待端口 {} 开始监听...", GATEWAY_PORT);
  for (int i = 1; i <= 15; ++i) {
    wait_seconds(1);
    if (auto pid = find_gateway_pid()) {
      log().info("[服务] ✓ 启动成功 ({}秒), PID: {}", i, *pid);
      return Value(fmt::format("服务已启动，PID: {}", *pid));
    }
    if (i % 3 == 0) log().debug("[服务] 等待中... ({}秒)", i);
  }
  log().info("[服务] 等待超时，端口仍未监听");
  return fail("服务启动超时（15秒），请检查 veltrane 日志");
}

Result<Value> stop_body() {
  log().info("[服务] 停止服务...");
  log().info("[服务] 尝试通过 veltrane gateway stop 停止...");
  if (auto r = shell::run_veltrane_command(shell::agent_cli::gateway_stop()); !r) {
    log().warn("[服务] CLI 停止命令失败: {}, 将尝试物理杀死进程...", r.error());
  } else {
    log().info("[服务] CLI 停止命令执行成功，等待进程退出...");
    wait_seconds(2);
  }

  auto list_a = find_gateway_pids();
  if (list_a.empty()) {
    log().info("[服务] 端口 {} 已无进程监听", GATEWAY_PORT);
    return Value("服务已停止");
  }
  log().info("[服务] 发现 {} 个残留进程监听端口 {}: {}", list_a.size(), GATEWAY_PORT,
             pid_list_text(list_a));
  for (uint32_t pid : list_a) kill_process(pid, false);
  wait_seconds(2);

  auto list_b = find_gateway_pids();
  if (list_b.empty()) {
    log().info("[服务] ✓ 已停止");
    return Value("服务已停止");
  }
  log().info("[服务] 仍有 {} 个进程存活，强制终止...", list_b.size());
  for (uint32_t pid : list_b) kill_process(pid, true);
  wait_seconds(1);

  auto list_c = find_gateway_pids();
  if (list_c.empty()) {
    log().info("[服务] ✓ 已强制停止");
    return Value("服务已停止");
  }
  return fail(fmt::format("无法停止服务，仍有进程: {}", pid_list_text(list_c)));
}

}  // namespace

void set_sleep_function(SleepFn fn) { g_sleep.store(fn ? fn : &real_sleep); }

std::vector<uint32_t> parse_pid_lines(std::string_view text) {
  std::vector<uint32_t> pids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view piece =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (auto pid = parse_pid(piece)) pids.push_back(*pid);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return pids;
}

std::optional<uint32_t> parse_first_pid_line(std::string_view text) {
  return parse_pid(text.substr(0, text.find('\n')));
}

std::vector<uint32_t> find_gateway_pids() {
  auto out = run_port_probe();
  return out ? parse_pid_lines(*out) : std::vector<uint32_t>{};
}

std::optional<uint32_t> find_gateway_pid() {
  auto out = run_port_probe();
  return out ? parse_first_pid_line(*out) : std::nullopt;
}

std::unordered_map<std::string, std::string> load_user_env() {
  std::unordered_map<std::string, std::string> vars;
  auto text = read_file(sandbox::get_env_file_path());
  if (!text || !is_valid_utf8(*text)) return vars;

  std::string_view all = *text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t nl = all.find('\n', start);
    std::string_view line =
        trim_view(all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    start = nl == std::string_view::npos ? all.size() + 1 : nl + 1;

    if (line.empty() || line.front() == '#') continue;
    if (starts_with(line, "export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim_view(line.substr(0, eq));
    std::string_view value = trim_view(line.substr(eq + 1));
    auto strip = [](std::string_view v, char q) {
      while (!v.empty() && v.front() == q) v.remove_prefix(1);
      while (!v.empty() && v.back() == q) v.remove_suffix(1);
      return v;
    };
    value = strip(strip(value, '"'), '\'');
    vars.insert_or_assign(std::string(name), std::string(value));
  }
  return vars;
}

Result<pid_t> spawn_gateway_process() {
  shell_log().info("[Shell] 后台启动 veltrane gateway...");
  auto tool = shell::find_veltrane_path();
  if (!tool) {
    shell_log().warn("[Shell] 找不到 veltrane 命令");
    return fail("找不到 veltrane 命令，请确保已通过 npm install -g veltrane 安装");
  }
  shell_log().info("[Shell] veltrane 路径: {}", *tool);

  shell_log().info("[Shell] 加载用户环境变量...");
  auto user_env = load_user_env();
  shell_log().info("[Shell] 已加载 {} 个环境变量", user_env.size());
  for (const auto& [name, value] : user_env) shell_log().debug("[Shell] - 环境变量: {}", name);

  std::string path = shell::get_extended_path();
  shell_log().info("[Shell] 扩展 PATH: {}", path);

  ProcessOptions opts;
  std::vector<std::string> gateway_args = shell::agent_cli::gateway_run(GATEWAY_PORT);
  if (ends_with_cmd(*tool)) {
    shell_log().info("[Shell] Windows 模式: 使用 cmd /c 执行");
    opts.program = "cmd";
    opts.args = {"/c", *tool};
    opts.args.insert(opts.args.end(), gateway_args.begin(), gateway_args.end());
  } else {
    shell_log().info("[Shell] Unix 模式: 直接执行");
    opts.program = *tool;
    opts.args = gateway_args;
  }

  // The env file first; PATH and the gateway token always win over it. A name the environment
  // cannot hold (empty) is left out rather than handed over malformed.
  user_env.erase("PATH");
  user_env.erase("VELTRANE_GATEWAY_TOKEN");
  for (auto& [name, value] : user_env)
    if (!name.empty() && name.find('\0') == std::string::npos && value.find('\0') == std::string::npos)
      opts.env.emplace_back(name, value);
  opts.env.emplace_back("PATH", path);
  opts.env.emplace_back("VELTRANE_GATEWAY_TOKEN", shell::default_gateway_token());
  opts.cwd = sandbox::get_sandbox_app_dir();
  // An agent installed outside the sandbox (npm -g) still runs there, as the agent's other
  // commands do; a missing directory would otherwise fail every start.
  (void)create_dir_all(*opts.cwd, 0777);

  std::string logs_dir = sandbox::get_veltrane_dir() + "/logs";
  (void)create_dir_all(logs_dir, 0777);
  std::string out_log = logs_dir + "/gateway.log";
  std::string err_log = logs_dir + "/gateway.err.log";
  shell_log().info("[Shell] 日志输出到: {} / {}", out_log, err_log);

  shell_log().info("[Shell] 启动 gateway 进程...");
  auto pid = spawn_detached(opts, log_target_or_inherited(out_log, 1),
                            log_target_or_inherited(err_log, 2));
  if (!pid) {
    shell_log().warn("[Shell] ✗ Gateway 启动失败: {}", pid.error());
    return fail(fmt::format("启动失败 (路径: {}): {}", *tool, pid.error()));
  }
  shell_log().info("[Shell] ✓ Gateway 进程已启动, PID: {}", *pid);
  return *pid;
}

CommandResult start_service() {
  std::lock_guard lock(service_mutex());
  return start_body();
}

CommandResult stop_service() {
  std::lock_guard lock(service_mutex());
  return stop_body();
}

CommandResult restart_service() {
  std::lock_guard lock(service_mutex());
  log().info("[服务] 重启服务...");
  (void)stop_body();
  wait_seconds(1);
  return start_body();
}

}  // namespace vh::service
