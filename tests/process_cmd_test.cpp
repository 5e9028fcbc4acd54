// Agent presence and port probes, against the fake agent tool and real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/process.h"
#include "support/test_env.h"
#include "utils/sandbox.h"

namespace vh {
namespace {

using test::fakes_dir;
using test::ScopedEnv;
using test::TempHome;
using test::write_file;

// A listening socket on an ephemeral port of the given loopback address; closed at scope end.
struct Listener {
  // fd stays -1 if the socket cannot be opened; port stays 0 when bind or listen fails, and the
  // tests use 0 to mean no listener.
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(bool ipv6_only) {
    fd = ::socket(ipv6_only ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6_only) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ipv6_only ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(PortProbe, ConnectsOnlyToIpv4Loopback) {
  Listener v4(false);
  ASSERT_NE(v4.port, 0);
  EXPECT_EQ(process_cmd::check_port_in_use(v4.port).value(), true);

  uint16_t freed;
  {
    // Closing the listener at the end of this scope leaves a port number with nothing listening on
    // it.
    Listener gone(false);
    freed = gone.port;
  }
  EXPECT_EQ(process_cmd::check_port_in_use(freed).value(), false);
  EXPECT_EQ(process_cmd::check_port_in_use(0).value(), false);

  Listener v6(true);
  // Hosts without IPv6 loopback cannot bind ::1, so the last check is skipped there.
  if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(process_cmd::check_port_in_use(v6.port).value(), false);
}

// The fake tool reads its answers from the scripts directory and logs each call as one JSON line
// with its argv.
class AgentProbe : public ::testing::Test {
 protected:
  void install_tool() {
    std::filesystem::create_directories(
        std::filesystem::path(sandbox::get_sandbox_veltrane_path()).parent_path());
    std::filesystem::create_symlink(fakes_dir() + "/veltrane", sandbox::get_sandbox_veltrane_path());
  }
  // key is the first argument of the call (such as "--version" or "health"); the tool prints
  // stdout_text and exits with code.
  void script(const std::string& key, const std::string& stdout_text, int code) {
    write_file(home_.file("scripts/" + key + ".stdout"), stdout_text);
    write_file(home_.file("scripts/" + key + ".code"), std::to_string(code));
  }
  // Returns the argv of the last logged call as JSON text, or "" when nothing was logged.
  std::string last_argv() {
    std::ifstream in(home_.file("fake.log"));
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last.empty() ? "" : nlohmann::json::parse(last)["argv"].dump();
  }

  TempHome home_;
  ScopedEnv scripts_{"VELTRANE_FAKE_SCRIPTS", home_.file("scripts")};
  ScopedEnv log_{"VELTRANE_FAKE_LOG", home_.file("fake.log")};
};

// Without the tool, the port probe answers false even for the gateway port 18789.
TEST_F(AgentProbe, WithoutTheTool) {
  EXPECT_EQ(process_cmd::check_veltrane_installed().value(), false);
  EXPECT_TRUE(process_cmd::get_veltrane_version().value().is_null());
  EXPECT_EQ(process_cmd::check_port_in_use(18789).value(), false);
}

TEST_F(AgentProbe, VersionAndHealthFromTheTool) {
  install_tool();
  EXPECT_EQ(process_cmd::check_veltrane_installed().value(), true);

  struct Case {
    std::string out;
    int code;
    nlohmann::ordered_json want;
  } versions[] = {{"2026.1.5\n", 0, "2026.1.5"}, {"", 0, ""}, {"boom\n", 1, nullptr}};
  for (const auto& c : versions) {
    script("--version", c.out, c.code);
    EXPECT_EQ(process_cmd::get_veltrane_version().value(), c.want) << c.out;
    EXPECT_EQ(last_argv(), R"(["--version"])");
  }

  // The gateway port is judged by the tool's health run alone, not by a connection.
  for (int code : {0, 1}) {
    script("health", "", code);
    // Exit 0 of the health run means the port is in use, any other code means free.
    EXPECT_EQ(process_cmd::check_port_in_use(18789).value(), code == 0);
    EXPECT_EQ(last_argv(), R"(["health","--timeout","2000"])");
  }
}

}  // namespace
}  // namespace vh
