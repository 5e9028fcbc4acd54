// A burst of concurrent command calls through the dispatcher, as the page makes them when it
// fires many invokes at once: N calls of one command are dispatched back to back (as the main
// loop does) and the burst ends when the last answer has arrived. Prints the first (cold) burst
// and the median, 90th percentile and best of the following ones.
// Usage: bench_dispatch_burst [calls=100] [bursts=30] [command=get_official_providers]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/registry.h"
#include "support/test_env.h"

namespace {

double burst_ms(const std::string& command, int calls, const std::shared_ptr<vh::AppHandle>& app) {
  std::mutex m;
  std::condition_variable cv;
  int answered = 0, failed = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    vh::dispatch_invoke(command, nlohmann::json::object(), app, [&](vh::CommandResult r) {
      std::lock_guard lock(m);
      ++answered;
      if (!r) ++failed;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return answered == calls; });
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "%d of %d calls failed\n", failed, calls);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 100;
  int bursts = argc > 2 ? std::atoi(argv[2]) : 30;
  std::string command = argc > 3 ? argv[3] : "get_official_providers";
  if (calls <= 0) calls = 100;
  if (bursts <= 0) bursts = 30;

  vh::test::TempHome home;
  auto app = std::make_shared<vh::test::FakeAppHandle>();

  double cold = burst_ms(command, calls, app);
  std::vector<double> warm;
  for (int i = 0; i < bursts; ++i) warm.push_back(burst_ms(command, calls, app));
  std::sort(warm.begin(), warm.end());
  auto at = [&](double q) { return warm[std::min(warm.size() - 1, static_cast<size_t>(q * warm.size()))]; };
  std::printf("%d concurrent %s: first burst %.2f ms; next %d bursts: median %.2f ms, p90 %.2f ms, "
              "best %.2f ms\n",
              calls, command.c_str(), cold, bursts, at(0.5), at(0.9), warm.front());
  return 0;
}
