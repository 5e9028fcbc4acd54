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

// PIDs of the processes that LISTEN on the gateway port (TCP, IPv4 and IPv6), in PID order. Only
// listening sockets count, so a browser connected to the dashboard is never taken for the
// gateway. The kernel is asked for the listening sockets (socket diagnostics over netlink, else
// /proc/net/tcp{,6}) and their owners are found by the socket inode under /proc/<pid>/fd; lsof
// is run only where neither interface answers.
std::vector<uint32_t> find_gateway_pids();
// One of them: the one found last time while it still listens, else the lowest PID (with the
// lsof fallback, the first line of its output).
std::optional<uint32_t> find_gateway_pid();

// The probe by one way only (nothing when that way cannot answer here), for comparing them.
enum class ProbeMethod { netlink, proc_net, lsof };
std::optional<std::vector<uint32_t>> listening_pids(uint16_t port, ProbeMethod method);
// Tests: make the gateway probes use one way only (nothing: the usual order).
void force_probe_method_for_tests(std::optional<ProbeMethod> method);

// The parsing behind the lsof probe (its standard output).
std::vector<uint32_t> parse_pid_lines(std::string_view lsof_output);
std::optional<uint32_t> parse_first_pid_line(std::string_view lsof_output);

// Every variable ~/.veltrane/env defines, read as the env-file editor and get_env_value read it
// (core/env_file: the last definition counts); empty when the file cannot be read.
std::unordered_map<std::string, std::string> load_user_env();

// Starts `veltrane gateway --port 18789` in the background; returns its PID or the message.
Result<pid_t> spawn_gateway_process();

// Resident bytes and start time (seconds since the epoch) of one process, from /proc.
struct ProcFigures {
  uint64_t rss_bytes = 0;
  uint64_t start_time_secs = 0;
};
std::optional<ProcFigures> read_proc_figures(uint32_t pid);

// The last `count` lines of one log file that show something (trimmed, not empty), oldest first
// (read backwards in blocks); blank lines are left out and do not count. Bounded whatever the
// file holds: at most kMaxLogLines lines, kMaxLogLineBytes of each line (its beginning; a longer
// line ends in "…[截断]"), and only the last kLogScanBytes of the file are read (a line that
// begins before them starts with "[截断]…", cut on a character boundary too). Only a regular file
// is read.
inline constexpr uint32_t kMaxLogLines = 10000;
inline constexpr size_t kMaxLogLineBytes = 64 * 1024;
inline constexpr size_t kLogScanBytes = 8 * 1024 * 1024;
std::vector<std::string> read_log_tail(const std::string& path, uint32_t count);

// Every wait of the service commands goes through this function. Tests install a short one;
// nullptr restores real sleeping.
using SleepFn = void (*)(std::chrono::milliseconds);
void set_sleep_function(SleepFn fn);

}  // namespace vh::service
