// Gateway service control: the port probes, the background start, and the start, stop and
// restart sequences.
#include "commands/service.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>

#include "core/env_file.h"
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

// lsof restricted to TCP sockets in LISTEN state on the port, numeric output, PIDs only. Found
// on the application's own PATH. Nothing when it cannot be run; `found` is false when it ends
// without success (which is also how it says that nothing matched).
struct LsofAnswer {
  bool found = false;
  std::string out;
};
std::optional<LsofAnswer> run_lsof(uint16_t port) {
  ProcessOptions opts;
  opts.program = "lsof";
  opts.args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"};
  auto out = run_capture(opts);
  if (!out) return std::nullopt;
  if (!out->status.success()) return LsofAnswer{};
  return LsofAnswer{true, lossy_utf8(out->out)};
}

std::optional<std::string> run_lsof_probe(uint16_t port) {
  auto answer = run_lsof(port);
  if (!answer || !answer->found) return std::nullopt;
  return std::move(answer->out);
}

std::atomic<int> g_forced_method{-1};  // tests: one probe method only

// Inodes of the TCP sockets that listen on `port` (IPv4 and IPv6), asked of the kernel's
// socket diagnostics. Nothing when that interface is not available here.
//
// The kernel walks every bucket of its listening table for each request. The older request
// form (TCPDIAG_GETSOCK) asks for both families in one walk, half the cost of one request per
// family; when a kernel refuses it, one request per family follows.
std::optional<std::vector<uint64_t>> listen_inodes_netlink(uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  alignas(nlmsghdr) char buf[32768];
  uint32_t seq = 0;
  // Sends one dump request and adds what it lists; false when it failed or was refused.
  auto dump = [&](const void* msg, size_t size, std::vector<uint64_t>& inodes) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd, msg, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(size)) return false;
    uint16_t type = static_cast<const nlmsghdr*>(msg)->nlmsg_type;
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        if (h->nlmsg_type != type || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->idiag_state == TCP_LISTEN && ntohs(m->id.idiag_sport) == port && m->idiag_inode != 0)
          inodes.push_back(m->idiag_inode);
      }
    }
    return true;
  };

  std::vector<uint64_t> inodes;
  // A request of `type` in the header every dump request starts with.
  auto request = [&](auto& msg, uint16_t type) {
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = type;
    msg.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.header.nlmsg_seq = ++seq;
    return dump(&msg, sizeof msg, inodes);
  };
  {
    struct {
      nlmsghdr header;
      inet_diag_req request;
    } both{};
    both.request.idiag_family = AF_INET;  // the kernel answers for every family
    both.request.idiag_states = 1u << TCP_LISTEN;
    if (request(both, TCPDIAG_GETSOCK)) return inodes;
  }
  inodes.clear();
  for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } msg{};
    msg.request.sdiag_family = family;
    msg.request.sdiag_protocol = IPPROTO_TCP;
    msg.request.idiag_states = 1u << TCP_LISTEN;
    if (!request(msg, SOCK_DIAG_BY_FAMILY)) return std::nullopt;
  }
  return inodes;
}

// The same from /proc/net/tcp and /proc/net/tcp6 (a system without IPv6 has no tcp6).
std::optional<std::vector<uint64_t>> listen_inodes_proc(uint16_t port) {
  std::vector<uint64_t> inodes;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file(path);
    if (!text) {
      if (std::string_view(path).ends_with('6')) break;
      return std::nullopt;
    }
    std::string_view all = *text;
    size_t start = all.find('\n');  // the heading
    while (start != std::string_view::npos && start < all.size()) {
      size_t end = all.find('\n', start + 1);
      std::string_view line = all.substr(start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
      start = end;
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::vector<std::string_view> fields;
      size_t i = 0;
      while (i < line.size() && fields.size() < 10) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) fields.push_back(line.substr(i, j - i));
        i = j;
      }
      if (fields.size() < 10 || fields[3] != "0A") continue;
      size_t colon = fields[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      unsigned local_port = 0;
      std::string_view hex = fields[1].substr(colon + 1);
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), local_port, 16);
      if (ec != std::errc() || local_port != port) continue;
      uint64_t inode = 0;
      auto [q, ec2] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
      if (ec2 == std::errc() && inode != 0) inodes.push_back(inode);
    }
  }
  return inodes;
}

std::optional<std::vector<uint64_t>> listen_inodes(uint16_t port, ProbeMethod method) {
  return method == ProbeMethod::netlink ? listen_inodes_netlink(port) : listen_inodes_proc(port);
}

// Whether process `pid` holds one of `inodes` among its open descriptors.
bool holds_socket(uint32_t pid, const std::vector<uint64_t>& inodes) {
  std::string dir_path = fmt::format("/proc/{}/fd", pid);
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return false;
  bool found = false;
  char target[64];
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    uint64_t inode = 0;
    auto digits = link.substr(8, link.size() - 9);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (ec == std::errc() && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) found = true;
  }
  ::closedir(dir);
  return found;
}

// Every process that holds one of `inodes`, in PID order; with `first_only` the scan stops at
// the first one.
std::vector<uint32_t> socket_owners(const std::vector<uint64_t>& inodes, bool first_only) {
  std::vector<uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = ::readdir(proc)) {
    uint32_t pid = 0;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && p == name.data() + name.size()) pids.push_back(pid);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  std::vector<uint32_t> owners;
  for (uint32_t pid : pids) {
    if (!holds_socket(pid, inodes)) continue;
    owners.push_back(pid);
    if (first_only) break;
  }
  return owners;
}

// The PID that last answered the single probe: checked first, so a steady gateway costs one
// process's descriptor table instead of every process's.
std::atomic<uint32_t> g_last_pid{0};

// The listening sockets by the kernel interfaces, netlink first; nothing when neither works.
std::optional<std::vector<uint64_t>> kernel_listen_inodes(uint16_t port) {
  int forced = g_forced_method.load();
  if (forced >= 0) {
    if (static_cast<ProbeMethod>(forced) == ProbeMethod::lsof) return std::nullopt;
    return listen_inodes(port, static_cast<ProbeMethod>(forced));
  }
  if (auto inodes = listen_inodes_netlink(port)) return inodes;
  return listen_inodes_proc(port);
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

// The gateway's output can hold messages and codes: its logs are the owner's alone. Takes the
// group's and others' bits off what we own (a file or directory left readable by older tools).
void restrict_to_owner(int fd, const struct stat& st) {
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
}

void restrict_logs_dir(const std::string& dir) {
  // A link in place of the directory points outside our tree: left as it is.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0) restrict_to_owner(fd, st);
  ::close(fd);
}

// A log file the gateway can append to: what the child opens as its stream, and the descriptor
// held open meanwhile. Only a regular file serves: a FIFO or a device there could block the
// start for good (a FIFO nobody reads) or never behave as a log, so it is left alone with a
// warning and the stream goes where the application's own stream goes, as for a file that
// cannot be opened. The child reopens the very file checked here through the application's
// /proc entry for the held descriptor, so nothing can be swapped in between. (The child closes
// a descriptor number before it opens the replacement, so "/proc/self/fd/N" could name nothing
// there; the same goes for the application's own stream when it falls back to that.) A stream
// that cannot be reopened (a socket, a closed descriptor) gives /dev/null, so the gateway still
// starts.
class LogTarget {
 public:
  LogTarget(const std::string& path, int inherited_fd) {
    if (open_regular(path)) return;
    std::string own = fmt::format("/proc/{}/fd/{}", ::getpid(), inherited_fd);
    int fd = ::open(own.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      path_ = "/dev/null";
      return;
    }
    ::close(fd);
    path_ = own;
  }
  ~LogTarget() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;
  const std::string& path() const { return path_; }

 private:
  bool open_regular(const std::string& path) {
    auto not_regular = [&] {
      shell_log().warn("[Shell] 日志文件不是普通文件，不写入: {}", path);
      return false;
    };
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return not_regular();  // not even opened: opening a device can act on it
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) return errno == ENXIO ? not_regular() : false;  // ENXIO: a FIFO without reader
    if (::fstat(fd_, &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return not_regular();
    // Tightened only where the file itself stands here, not through a link to elsewhere.
    struct stat at;
    if (::lstat(path.c_str(), &at) == 0 && S_ISREG(at.st_mode) && at.st_ino == st.st_ino &&
        at.st_dev == st.st_dev)
      restrict_to_owner(fd_, st);
    std::string held = fmt::format("/proc/{}/fd/{}", ::getpid(), fd_);
    int probe = ::open(held.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (probe < 0) {
      path_ = path;  // no /proc here: the child opens the checked path by name
      return true;
    }
    ::close(probe);
    path_ = held;
    return true;
  }

  std::string path_;
  int fd_ = -1;
};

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

std::optional<std::vector<uint32_t>> listening_pids(uint16_t port, ProbeMethod method) {
  if (method == ProbeMethod::lsof) {
    auto answer = run_lsof(port);
    if (!answer) return std::nullopt;
    return parse_pid_lines(answer->out);
  }
  auto inodes = listen_inodes(port, method);
  if (!inodes) return std::nullopt;
  if (inodes->empty()) return std::vector<uint32_t>{};
  return socket_owners(*inodes, false);
}

void force_probe_method_for_tests(std::optional<ProbeMethod> method) {
  g_forced_method = method ? static_cast<int>(*method) : -1;
}

std::vector<uint32_t> find_gateway_pids() {
  if (auto inodes = kernel_listen_inodes(GATEWAY_PORT)) {
    if (inodes->empty()) return {};
    return socket_owners(*inodes, false);
  }
  auto out = run_lsof_probe(GATEWAY_PORT);
  return out ? parse_pid_lines(*out) : std::vector<uint32_t>{};
}

std::optional<uint32_t> find_gateway_pid() {
  if (auto inodes = kernel_listen_inodes(GATEWAY_PORT)) {
    if (inodes->empty()) return std::nullopt;
    uint32_t last = g_last_pid.load();
    if (last != 0 && holds_socket(last, *inodes)) return last;
    auto owners = socket_owners(*inodes, true);
    if (owners.empty()) return std::nullopt;
    g_last_pid = owners.front();
    return owners.front();
  }
  auto out = run_lsof_probe(GATEWAY_PORT);
  return out ? parse_first_pid_line(*out) : std::nullopt;
}

std::unordered_map<std::string, std::string> load_user_env() {
  auto text = read_file(sandbox::get_env_file_path());
  if (!text) return {};
  return env_file::definitions(*text);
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
  opts.env.emplace_back("VELTRANE_GATEWAY_TOKEN", shell::gateway_token());
  opts.cwd = sandbox::get_sandbox_app_dir();
  // An agent installed outside the sandbox (npm -g) still runs there, as the agent's other
  // commands do; a missing directory would otherwise fail every start.
  (void)create_dir_all(*opts.cwd, 0777);

  std::string logs_dir = sandbox::get_veltrane_dir() + "/logs";
  (void)create_dir_all(sandbox::get_veltrane_dir(), 0777);
  (void)create_dir_all(logs_dir, 0700);
  restrict_logs_dir(logs_dir);
  std::string out_log = logs_dir + "/gateway.log";
  std::string err_log = logs_dir + "/gateway.err.log";
  shell_log().info("[Shell] 日志输出到: {} / {}", out_log, err_log);

  shell_log().info("[Shell] 启动 gateway 进程...");
  LogTarget out_target(out_log, 1), err_target(err_log, 2);
  auto pid = spawn_detached(opts, out_target.path(), err_target.path());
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
