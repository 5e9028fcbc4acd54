#pragma once
// One-click installation, configuration initialisation, shell integration, environment check,
// update and uninstallation. Log target veltrane_helper::commands::installer.
//
// Thread rules: every function runs on the calling command's worker thread and blocks it.
// install_all_components, update_veltrane and uninstall_veltrane rewrite the same directories,
// so at most one of them runs at a time; a second call is refused at once.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh::installer {

CommandResult install_all_components(const std::optional<std::string>& registry, AppHandle& app);
CommandResult init_veltrane_config();
CommandResult setup_shell_integration();
CommandResult check_environment();
CommandResult update_veltrane(AppHandle& app);
CommandResult uninstall_veltrane(bool fully);
CommandResult check_veltrane_update();
CommandResult install_nodejs();
CommandResult install_veltrane();
CommandResult open_install_terminal(const std::string& install_type);

// ---- records and events --------------------------------------------------------------------

Value install_result(const std::string& message);  // {success: true, message, error: null}
void emit_install_progress(AppHandle& app, const std::string& step, unsigned progress,
                           const std::string& message,
                           const std::optional<std::string>& error = std::nullopt);
void emit_install_log(AppHandle& app, const std::string& text);

// 22.16 or newer ("v22.16.0", "vv24.1", "22.x.16" pass; "v22", "" and nothing do not).
bool is_node_version_supported(const std::optional<std::string>& version);

// ---- agent package -------------------------------------------------------------------------

inline constexpr int MAX_NPM_ATTEMPTS = 5;
inline constexpr int NPM_RETRY_DELAY_SECS = 3;
inline constexpr size_t NPM_LOG_TAIL_LINES = 80;

// An http(s) URL without white space or control characters; anything else would reach npm's
// command line and the .npmrc file. The error is the text shown to the user.
Result<void> validate_registry(const std::string& registry);

// The variables the npm run receives besides PATH (mirrors only for the mirror registry).
std::vector<std::pair<std::string, std::string>> npm_install_env(const std::string& registry);
// Whether the kept lines show a network failure while fetching dependencies.
bool shows_network_failure(const std::vector<std::string>& kept_lines);

// Empties (or creates) the app directory and writes its .npmrc.
Result<void> prepare_sandbox_app_dir(const std::string& app_dir, const std::string& registry);
// Installs the agent package with the sandbox npm, retrying network failures.
Result<void> install_agent_package(AppHandle& app, const std::string& registry);

// ---- bodies run by the one-click installation ----------------------------------------------

Result<void> init_veltrane_config_body();
Result<std::string> setup_shell_integration_body();

// ---- test seams ----------------------------------------------------------------------------

// Every wait of the installer goes through this (default: std::this_thread::sleep_for).
using SleepFn = std::function<void(std::chrono::milliseconds)>;
void set_sleep_for_tests(SleepFn sleep);
// How long to wait for npm's pipes to end once npm itself has exited (default 5 s): a
// background grandchild holding them open must not hang the installation.
void set_pipe_drain_grace_for_tests(std::chrono::milliseconds grace);

}  // namespace vh::installer
