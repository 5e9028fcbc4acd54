// The one-click installation against a registry on 127.0.0.1, next to the bare `npm install`
// it runs. Usage: bench_install_all [runs=3]
//
// Every run is a first run in a fresh temporary HOME: the shipped Node.js archive
// (resources/node-linux-x64.tar.gz, scripts/pack-node.sh) is unpacked, the sandbox npm installs a
// small fake agent package from tests/fakes/npm-registry, the configuration and shell block are
// written, and the three channel plugins are installed from small placeholder .tgz files by the
// fake agent (a node script that records them; the real plugin packages are not shipped). The
// installer's own pauses between plugins are real and reported separately.
// The bare run is the same sandbox npm with the installer's arguments, environment and registry,
// in a fresh directory with an empty cache.
//
// No network: the whole program runs in a private network namespace holding only loopback
// (where the system allows one), the registry is on 127.0.0.1, the agent package has no
// dependencies, npm's user configuration is /dev/null, fetch retries are off and proxy settings
// are cleared. Everything it creates is removed at the end.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/installer.h"
#include "core/log.h"
#include "core/process.h"
#include "support/test_env.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vh::test::ScopedEnv;
using vh::test::TempDir;
using vh::test::TempHome;
using vh::test::write_file;

double ms_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A network namespace of our own with loopback up: nothing started from here can reach another
// host. Must run before any thread exists. Returns what failed, or nothing.
std::optional<std::string> enter_private_network() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  int flags = CLONE_NEWNET | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (uid != 0) {
    (void)write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return std::string("user namespace maps: ") + std::strerror(errno);
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  int err = errno;
  ::close(s);
  if (!up) return std::string("loopback up: ") + std::strerror(err);
  return std::nullopt;
}

// The application handle: resources under one directory, install-progress events timed.
class TimedApp final : public vh::AppHandle {
 public:
  explicit TimedApp(std::string resource_dir) : resource_dir_(std::move(resource_dir)) {}
  void emit(const std::string& event, const nlohmann::json& payload) override {
    if (event != "install-progress") return;
    std::lock_guard lock(mutex_);
    marks_.emplace_back(payload["step"].get<std::string>() + " " + std::to_string(payload["progress"].get<int>()),
                        Clock::now());
  }
  vh::Result<std::string> resolve_resource(const std::string& relative) override {
    return resource_dir_ + "/" + relative;
  }
  vh::FeishuInstallSession& feishu_session() override { return session_; }

  // When the first "step progress" event was sent.
  std::optional<Clock::time_point> at(const std::string& mark) const {
    std::lock_guard lock(mutex_);
    for (const auto& [name, t] : marks_)
      if (name == mark) return t;
    return std::nullopt;
  }

 private:
  std::string resource_dir_;
  vh::FeishuInstallSession session_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> marks_;
};

// The fake agent package: `--version`, `plugins list` / `plugins install <tgz>` (recorded under
// HOME), everything else a silent success.
constexpr const char* kAgentCli =
    "#!/usr/bin/env node\n"
    "const fs = require('fs'), path = require('path');\n"
    "const args = process.argv.slice(2);\n"
    "const list = path.join(process.env.HOME, '.bench-agent-plugins');\n"
    "if (args.join(' ') === '--version') console.log('1.0.0');\n"
    "else if (args[0] === 'plugins' && args[1] === 'list') {\n"
    "  try { process.stdout.write(fs.readFileSync(list, 'utf8')); } catch (e) {}\n"
    "} else if (args[0] === 'plugins' && args[1] === 'install') {\n"
    "  const name = path.basename(args[2], '.tgz');\n"
    "  fs.readFileSync(args[2]);\n"
    "  fs.appendFileSync(list, name + ' 1.0.0\\n');\n"
    "  console.log('installed ' + name);\n"
    "}\n";

bool make_agent_package(const std::string& registry_dir) {
  TempDir work;
  write_file(work.path() + "/package/package.json",
             R"({"name":"veltrane","version":"1.0.0","bin":{"veltrane":"cli.js"}})");
  write_file(work.path() + "/package/cli.js", kAgentCli, 0755);
  vh::ProcessOptions o;
  o.program = "tar";
  o.args = {"-czf", registry_dir + "/veltrane-1.0.0.tgz", "-C", work.path(), "package"};
  auto r = vh::run_capture(o);
  if (!r || !r->status.success()) {
    std::fprintf(stderr, "bench_install_all: packing the agent package failed: %s\n",
                 r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// The local registry; killed when this goes out of scope (and ends by itself after its ttl).
struct Registry {
  pid_t pid = -1;
  std::string url;
  ~Registry() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  bool start(const std::string& dir, const std::string& log_dir) {
    std::string port_file = log_dir + "/port";
    vh::ProcessOptions o;
    o.program = vh::test::fakes_dir() + "/npm-registry";
    o.args = {dir, "--port-file", port_file, "--ttl", "900"};
    auto spawned = vh::spawn_detached(o, log_dir + "/registry.out", log_dir + "/registry.err");
    if (!spawned) {
      std::fprintf(stderr, "bench_install_all: registry: %s\n", spawned.error().c_str());
      return false;
    }
    pid = *spawned;
    for (int i = 0; i < 200 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!fs::exists(port_file)) {
      std::fprintf(stderr, "bench_install_all: the registry did not start: %s\n",
                   vh::test::read_file(log_dir + "/registry.err").c_str());
      return false;
    }
    url = "http://127.0.0.1:" + vh::test::read_file(port_file) + "/";
    return true;
  }
};

size_t count_lines(const std::string& path) {
  if (!fs::exists(path)) return 0;
  std::string text = vh::test::read_file(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Series {
  std::vector<double> values;
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::string runs() const {
    std::string out;
    for (double x : values) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<long>(x + 0.5));
    return out;
  }
};

void print_row(const char* label, const Series& s) {
  std::printf("  %-52s %8.0f ms   (runs: %s)\n", label, s.median(), s.runs().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs <= 0) runs = 3;

  // Before any thread starts (the logger, the process layer's reapers).
  std::optional<std::string> no_netns = enter_private_network();

  const char* filter = std::getenv("VELTRANE_HELPER_LOG");
  vh::init_logging(filter && *filter ? filter : "error", "never");

  std::string archive = std::string(VH_SOURCE_DIR) + "/resources/node-linux-x64.tar.gz";
  if (!fs::exists(archive)) {
    std::printf("bench_install_all: skipped, %s is not built (scripts/pack-node.sh)\n", archive.c_str());
    return 0;
  }

  TempHome outer_home;  // nothing below sees the real HOME
  ScopedEnv no_retries{"npm_config_fetch_retries", "0"};
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "npm_config_proxy",
                           "npm_config_https_proxy", "npm_config_registry", "NPM_CONFIG_REGISTRY"})
    cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));

  TempDir registry_dir, logs, res;
  if (!make_agent_package(registry_dir.path())) return 1;
  fs::create_directories(res.path() + "/resources");
  fs::create_symlink(archive, res.path() + "/resources/node-linux-x64.tar.gz");
  for (const char* name : {"tamvero-qqbot.tgz", "bewlish-wecom.tgz", "quenlibor-ddingtalk.tgz"})
    write_file(res.path() + "/resources/plugins/" + name, "placeholder plugin package\n");

  Registry registry;
  if (!registry.start(registry_dir.path(), logs.path())) return 1;
  std::string requests_log = registry_dir.path() + "/requests.log";

  // The installer's waits stay real; their sum is kept to be shown apart.
  std::mutex pause_mutex;
  double paused_ms = 0;
  vh::installer::set_sleep_for_tests([&](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    std::lock_guard lock(pause_mutex);
    paused_ms += static_cast<double>(d.count());
  });

  Series total, pauses, through_agent, unpack, installer_npm, config_shell, plugins, bare;
  size_t installer_requests = 0, bare_requests = 0;

  for (int run = 0; run < runs; ++run) {
    TempHome home;
    vh::shell::reset_extended_path_cache_for_tests();

    // (1) The one-click installation, end to end.
    TimedApp app(res.path());
    paused_ms = 0;
    size_t before = count_lines(requests_log);
    auto t0 = Clock::now();
    auto result = vh::installer::install_all_components(registry.url, app);
    auto t1 = Clock::now();
    if (!result) {
      std::fprintf(stderr, "bench_install_all: the installation failed: %s\n", result.error().c_str());
      return 1;
    }
    installer_requests = count_lines(requests_log) - before;
    auto mark = [&](const char* name) {
      auto t = app.at(name);
      if (!t) std::fprintf(stderr, "bench_install_all: no \"%s\" progress event\n", name);
      return t.value_or(t1);
    };
    total.values.push_back(ms_since(t0, t1));
    pauses.values.push_back(paused_ms);
    through_agent.values.push_back(ms_since(t0, mark("veltrane 90")));
    unpack.values.push_back(ms_since(mark("nodejs 20"), mark("nodejs 30")));
    installer_npm.values.push_back(ms_since(mark("veltrane 72"), mark("veltrane 90")));
    config_shell.values.push_back(ms_since(mark("config 95"), mark("plugins 98")));
    plugins.values.push_back(ms_since(mark("plugins 98"), mark("done 100")));

    // (2) The bare npm install: the sandbox npm the installation unpacked, its arguments,
    // environment and registry, in a fresh directory with an empty cache.
    std::string cache = vh::sandbox::get_sandbox_npm_cache_dir();
    fs::remove_all(cache);
    std::string dir = home.path() + "/bare-npm";
    fs::create_directories(dir);
    vh::ProcessOptions o;
    o.program = vh::sandbox::get_sandbox_npm_path();
    o.args = {"install", "veltrane@latest", "--cache", cache, "--registry", registry.url};
    o.cwd = dir;
    o.env = {{"PATH", vh::shell::get_extended_path()}};
    for (auto& entry : vh::installer::npm_install_env(registry.url)) o.env.push_back(std::move(entry));
    before = count_lines(requests_log);
    auto b0 = Clock::now();
    auto ran = vh::run_capture(o);
    auto b1 = Clock::now();
    if (!ran || !ran->status.success() || !fs::exists(dir + "/node_modules/.bin/veltrane")) {
      std::fprintf(stderr, "bench_install_all: the bare npm install failed: %s\n",
                   ran ? (ran->out + ran->err).c_str() : ran.error().c_str());
      return 1;
    }
    bare_requests = count_lines(requests_log) - before;
    bare.values.push_back(ms_since(b0, b1));
  }
  vh::installer::set_sleep_for_tests(nullptr);
  vh::shell::reset_extended_path_cache_for_tests();

  std::printf("install_all_components vs bare npm install, %d run%s each, median (first run in a fresh HOME)\n",
              runs, runs == 1 ? "" : "s");
  std::printf("  registry %s (agent package without dependencies; %zu requests per installation, %zu per bare run)\n",
              registry.url.c_str(), installer_requests, bare_requests);
  if (no_netns)
    std::printf("  network guard: registry on 127.0.0.1 only (no private network namespace here: %s)\n",
                no_netns->c_str());
  else
    std::printf("  network guard: private network namespace, loopback only\n");
  std::printf("one-click installation (install_all_components):\n");
  print_row("total, end to end", total);
  print_row("  of which the installer's pauses between plugins", pauses);
  print_row("up to and including the agent-package step", through_agent);
  print_row("  Node.js archive unpacked into the sandbox", unpack);
  print_row("  npm install run by the installer", installer_npm);
  print_row("configuration and shell integration", config_shell);
  print_row("channel plugins (fake agent, placeholder .tgz)", plugins);
  std::printf("bare npm install (sandbox npm, same arguments, environment, registry):\n");
  print_row("npm install veltrane@latest", bare);
  return 0;
}
