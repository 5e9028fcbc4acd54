#pragma once
// The interactive Feishu onboarding installer. Log target veltrane_helper::commands::feishu.
//
// One installer at a time owns the session's slot. Its standard output and standard error are
// relayed as "feishu-install-log" events by two reader threads that read to the end of each
// stream; a third thread waits for it, frees the slot if the slot is still its own and sends
// "feishu-install-exit". Each event carries one whole line of output. Its standard input is
// written outside the session's mutex, one bounded write at a time, so a stop always goes
// through at once.
#include <chrono>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh::feishu {

CommandResult start_feishu_interactive_install(FeishuInstallSession& session, AppHandle& app);
CommandResult send_feishu_install_input(const std::string& input, FeishuInstallSession& session);
CommandResult stop_feishu_install(FeishuInstallSession& session);

// A chunk of the installer's output that asks the user to choose (answered with Enter).
bool is_selection_prompt(std::string_view chunk);
// The bytes sent for a front-end input: "enter", "up", "down", or the text itself.
std::string map_install_input(const std::string& input);

// For tests: the pause before the automatic Enter (500 ms by default), and a wait until every
// reader and waiter thread of every installer has finished (false on time-out).
void set_prompt_answer_delay_for_tests(std::chrono::milliseconds delay);
bool wait_for_installer_threads_for_tests(std::chrono::milliseconds timeout);

}  // namespace vh::feishu
