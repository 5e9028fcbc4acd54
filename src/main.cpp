// Veltrane Helper: wires the logger, the window shell, its plugins, the managed state and the
// command dispatcher together, then hands the main thread to the shell's main loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "commands/app_handle.h"
#include "commands/registry.h"
#include "core/log.h"
#include "core/process.h"
#include "host/app_context.h"
#include "host/fatal.h"
#include "host/host.h"
#include "utils/sandbox.h"
#include "update/updater.h"

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<vh::host::AppContext> context;
};

// The generated context is large; it is built on a thread with an 8 MiB stack.
vh::host::AppContext build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (rc == 0)
    rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
          pthread_setname_np(pthread_self(), "generate-context");
          auto* job = static_cast<ContextJob*>(data);
          try {
            job->context = vh::host::build_app_context();
          } catch (const std::exception& e) {
            vh::host::fatal(fmt::format("failed to build the application context: {}", e.what()));
          }
          return nullptr;
        },
        &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    vh::host::fatal(fmt::format("unable to create thread with 8MiB stack: {} (os error {})",
                                std::strerror(rc), rc));
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a closed pipe must fail with EPIPE, not end the program.
  vh::ignore_sigpipe();
  // Before anything can replace the file: the relaunch after an update starts this path.
  vh::update::record_executable_path();
  vh::init_logging(std::getenv("VELTRANE_HELPER_LOG"), std::getenv("VELTRANE_HELPER_LOG_STYLE"));
  vh::logger("veltrane_helper").info("🐚 Veltrane Helper 启动");
  // A write killed half-way leaves its temporary copy (keys included) in ~/.veltrane.
  vh::sandbox::remove_stale_temp_files();
  // So does a download of an update that the program was closed during (or killed in).
  if (auto image = vh::update::this_appimage())
    vh::update::sweep_unfinished_downloads(*image, std::chrono::seconds(10));

  vh::host::Builder builder;
  builder.plugin(vh::host::updater_plugin())
      .plugin(vh::host::shell_plugin())
      .plugin(vh::host::fs_plugin())
      .plugin(vh::host::process_plugin())
      .plugin(vh::host::notification_plugin())
      .manage(std::make_shared<vh::FeishuInstallSession>())
      .invoke_handler(&vh::dispatch_invoke);

  vh::host::AppContext context = build_context_on_big_stack();
  int code = builder.run(std::move(context), argc, argv);
  // A download still running (or kept for a later install) dies with the process: its file
  // goes with it.
  vh::update::remove_unfinished_downloads();
  // A quick run of the agent that hangs would outlive us in its own process group.
  vh::stop_bounded_runs();
  std::fflush(nullptr);
  // Detached command workers may still be running: leave without running static destructors
  // under their feet.
  std::_Exit(code);
}
