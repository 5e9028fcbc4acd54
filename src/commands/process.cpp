// Agent presence and port probes.
#include "commands/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "core/text.h"
#include "utils/endpoints.h"
#include "utils/shell.h"

namespace vh::process_cmd {

namespace {

spdlog::logger& log() { return logger("veltrane_helper::commands::process"); }

// A TCP connection to 127.0.0.1:port within 500 ms; closed at once.
bool tcp_connects(uint16_t port) {
  // The socket is non-blocking so connect returns at once and poll bounds the wait. CLOEXEC keeps
  // the descriptor out of any programs spawned later.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, 500);
    while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // Writability alone can also mean a failed connect. SO_ERROR of 0 confirms success; a
      // refused port reports a non-zero error here instead.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

CommandResult check_veltrane_installed() {
  log().info("[进程检查] 检查 Veltrane 是否已安装...");
  // Installed means only that a path to the agent's executable is found.
  bool installed = shell::find_veltrane_path().has_value();
  log().info("[进程检查] Veltrane 安装状态: {}", installed ? "已安装" : "未安装");
  return Value(installed);
}

CommandResult get_veltrane_version() {
  log().info("[进程检查] 获取 Veltrane 版本...");
  auto out = shell::run_veltrane_command(shell::agent_cli::version());
  if (!out) {
    log().debug("[进程检查] 获取版本失败: {}", out.error());
    // A failed version run answers null rather than a failure.
    return Value(nullptr);
  }
  std::string version = trim(*out);
  log().info("[进程检查] Veltrane 版本: {}", version);
  return Value(version);
}

CommandResult check_port_in_use(uint16_t port) {
  log().info("[进程检查] 检查端口 {} 是否被占用...", port);
  // The gateway port is judged by whether the agent's health command succeeds, not by a TCP
  // connect. Any failure of that run reports the port as free.
  if (port == GATEWAY_PORT) {
    log().debug("[进程检查] 使用 veltrane health 检查端口 18789...");
    bool in_use = shell::run_veltrane_command(shell::agent_cli::health()).has_value();
    log().info("[进程检查] 端口 18789 状态: {}", in_use ? "被占用" : "空闲");
    return Value(in_use);
  }
  log().debug("[进程检查] 使用 TCP 连接检查端口 {}...", port);
  // A connection accepted within the timeout counts as in use. A timeout, refusal or socket error
  // counts as free.
  if (tcp_connects(port)) {
    log().info("[进程检查] 端口 {} 被占用", port);
    return Value(true);
  }
  log().info("[进程检查] 端口 {} 空闲", port);
  return Value(false);
}

}  // namespace vh::process_cmd
