#pragma once
// Doctor checks, system information, AI and channel tests, the WhatsApp login terminal.
// Log target veltrane_helper::commands::diagnostics.
#include <optional>
#include <string>
#include <string_view>

#include "commands/types.h"

namespace vh::diagnostics {

CommandResult run_doctor();
CommandResult test_ai_connection();
CommandResult get_system_info();
CommandResult test_channel(const std::string& channel_type);
CommandResult start_channel_login(const std::string& channel_type);

// The readers of the agent's output, exposed for tests.
namespace parse {

// The doctor output fails its check when it contains "invalid" (case-sensitive).
bool doctor_output_invalid(std::string_view output);

// The agent's reply without its "ExperimentalWarning" lines, joined with line feeds.
std::string filter_ai_output(std::string_view output);
// A filtered reply that mentions an error (any case), 401 or 403.
bool ai_output_failed(std::string_view filtered);

// The first "- " line of `channels status` output naming the channel (K: lower-cased, spaces
// removed; "ddingtalk" also matches "dingtalk", "wecom" also "wechat"), trimmed.
std::optional<std::string> find_status_line(std::string_view output, std::string_view key);

struct StatusLine {
  bool enabled = false;
  bool configured = false;
  bool linked = false;
  std::string detail;  // after the first colon, trimmed
};
StatusLine parse_status_line(std::string_view trimmed_line);

// Terminal escape sequences removed; then the lines from the first that opens a JSON value to
// the last that closes one. Nothing when there is no such pair.
std::string strip_escape_sequences(std::string_view text);
std::optional<std::string> extract_json_block(std::string_view text);

// Whether the output of `message send --json` says the message went out.
bool send_succeeded(std::string_view output);

}  // namespace parse

}  // namespace vh::diagnostics
