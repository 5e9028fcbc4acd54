#pragma once
// The gateway service: start, stop, restart, status and logs.
// Log target veltrane_helper::commands::service (the background start logs under
// veltrane_helper::utils::shell).
//
// The gateway is found through its port every time; nothing about it is remembered between
// commands. Start, stop and restart are serialised by one lock so they never interleave; the
// status and log queries take no lock.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/types.h"

namespace vh::service {

CommandResult start_service();
CommandResult stop_service();
CommandResult restart_service();
CommandResult get_service_status();
CommandResult get_logs(std::optional<uint32_t> lines);
CommandResult clear_service_logs();

// ---- Pieces used by other modules and by the tests -------------------------------------------

// PIDs of the processes that LISTEN on the gateway port (TCP), in lsof's order. Only listening
// sockets count, so a browser connected to the dashboard is never taken for the gateway.
std::vector<uint32_t> find_gateway_pids();
// The first line of the same probe only.
std::optional<uint32_t> find_gateway_pid();
// The parsing behind the two probes (lsof's standard output).
std::vector<uint32_t> parse_pid_lines(std::string_view lsof_output);
std::optional<uint32_t> parse_first_pid_line(std::string_view lsof_output);

// The gateway's own reader of ~/.veltrane/env (export KEY="VALUE" lines, quotes stripped).
std::unordered_map<std::string, std::string> load_user_env();

// Starts `veltrane gateway --port 18789` in the background; returns its PID or the message.
Result<pid_t> spawn_gateway_process();

// Resident bytes and start time (seconds since the epoch) of one process, from /proc.
struct ProcFigures {
  uint64_t rss_bytes = 0;
  uint64_t start_time_secs = 0;
};
std::optional<ProcFigures> read_proc_figures(uint32_t pid);

// The last `count` non-empty lines of one log file, oldest first (read backwards in blocks).
std::vector<std::string> read_log_tail(const std::string& path, uint32_t count);

// Every wait of the service commands goes through this function. Tests install a short one;
// nullptr restores real sleeping.
using SleepFn = void (*)(std::chrono::milliseconds);
void set_sleep_function(SleepFn fn);

}  // namespace vh::service
