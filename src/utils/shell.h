#pragma once
// Running other programs with the extended PATH, and finding the agent's executable.
// Every log line here carries the tag "[Shell]" (target veltrane_helper::utils::shell).
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace vh::shell {

// The token passed in VELTRANE_GATEWAY_TOKEN to every agent run and to the gateway: the
// helper's VELTRANE_HELPER_GATEWAY_TOKEN when set and not empty, else this install's own secret
// kept in ~/.veltrane/gateway-token (27 random lower-case letters, mode 0600). The file is made
// on first use; one that cannot be read or holds anything else is replaced by a fresh secret.
// Only a regular file of ours is taken, and made private when others could read it; a link at
// that path is neither read nor written through but replaced itself, as is another user's file.
// Read again on every call, so a replaced file counts at once. The value never reaches a log.
std::string gateway_token();

// The PATH for child processes; built once per process and cached.
std::string get_extended_path();
// For tests only: forget the cached PATH.
void reset_extended_path_cache_for_tests();

// The agent's executable: the sandbox copy, fixed locations, `which`, the user's shell.
std::optional<std::string> find_veltrane_path();

// The variables a `plugins install` run receives in addition (npm and git through mirrors).
std::vector<std::pair<std::string, std::string>> mirror_env();

// How long a quick run (a --version probe, a short query of the agent) may take: past it the
// program and all it started are stopped and the run fails with timeout_text. 20 seconds.
std::chrono::milliseconds quick_run_bound();
// For tests only: a shorter bound (a zero or negative value restores the default).
void set_quick_run_bound_for_tests(std::chrono::milliseconds bound);
// The failure text of a run stopped at the bound, e.g. "veltrane --version 超过 20 秒没有响应，已停止".
std::string timeout_text(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound);

// Runs the agent in the sandbox app directory. Success: standard output as is. A quick command
// line (agent_cli::is_quick) is stopped at quick_run_bound; any other runs to its end.
Result<std::string> run_veltrane_command(const std::vector<std::string>& args);
// bash -c script with the extended PATH. Success: standard output trimmed.
Result<std::string> run_bash_command(const std::string& script);
// program --version with the extended PATH, stopped at quick_run_bound. Success: standard
// output trimmed.
Result<std::string> get_command_version(const std::string& program);
bool is_git_available();

// The agent's command lines, in one place so no command spells them again.
namespace agent_cli {
std::vector<std::string> plugins_list();                                 // plugins list
std::vector<std::string> plugins_install(const std::string& package);    // plugins install <pkg>
std::vector<std::string> plugins_enable(const std::string& plugin_id);   // plugins enable <id>
std::vector<std::string> gateway_stop();                                 // gateway stop
std::vector<std::string> gateway_run(unsigned short port);               // gateway --port <port>
std::vector<std::string> health();                                       // health --timeout 2000
std::vector<std::string> version();                                      // --version
std::vector<std::string> config_set_gateway_mode_local();                // config set gateway.mode local
std::vector<std::string> doctor();                                       // doctor
std::vector<std::string> agent_local_test();  // agent --local --to +1234567890 --message 回复 OK
std::vector<std::string> channels_status();                              // channels status
// message send --channel <channel, lower-cased here> --target <id> --message <text> --json
std::vector<std::string> message_send(const std::string& channel, const std::string& target,
                                      const std::string& message);
std::vector<std::string> channels_login_whatsapp();  // channels login --channel whatsapp --verbose

// The command lines that only ask or set one thing and normally end in seconds: --version,
// plugins list/enable, gateway stop, health, config set, channels status. A hang there would
// keep a window or a lock waiting, so they get the quick bound. Installs, the gateway itself,
// doctor, agent --local and message send may take minutes and keep none.
bool is_quick(const std::vector<std::string>& args);
}  // namespace agent_cli

}  // namespace vh::shell
