// Cost of one get_service_status call: the front end polls it every 3 seconds from up to three
// places while the window is open. Wall time and CPU (this process plus the probe's children,
// lsof above all) averaged over N calls, first with the usual probe, then with each way of
// finding the listener forced (kernel socket diagnostics, /proc/net, lsof).
// Usage: bench_service_status [N=20]
// It only reads (netlink, /proc, lsof); whatever listens on the gateway port is left alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "commands/service.h"

namespace {
double cpu_ms(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}


void measure(const char* label, int n) {
  (void)vh::service::get_service_status();  // warm-up: logger set-up, page cache, last PID
  double self0 = cpu_ms(RUSAGE_SELF), children0 = cpu_ms(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  bool running = false;
  for (int i = 0; i < n; ++i) running = vh::service::get_service_status().value()["running"].get<bool>();
  auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  double self = cpu_ms(RUSAGE_SELF) - self0, children = cpu_ms(RUSAGE_CHILDREN) - children0;

  std::printf("get_service_status [%s]: %d calls (gateway %s), wall %.3f ms/call, cpu %.3f ms/call "
              "(self %.3f + children %.3f)\n",
              label, n, running ? "running" : "not running", wall / n, (self + children) / n, self / n,
              children / n);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 20;
  if (n <= 0) n = 20;
  using vh::service::ProbeMethod;
  measure("usual probe", n);
  const std::pair<const char*, ProbeMethod> ways[] = {
      {"netlink only", ProbeMethod::netlink},
      {"/proc/net only", ProbeMethod::proc_net},
      {"lsof only", ProbeMethod::lsof},
  };
  for (const auto& [label, way] : ways) {
    vh::service::force_probe_method_for_tests(way);
    measure(label, n);
  }
  vh::service::force_probe_method_for_tests(std::nullopt);
  return 0;
}
