#pragma once
// Checks and installations of the QQ, WeCom, DingTalk and Feishu channel plugins.
// Log target veltrane_helper::commands::config.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh::plugins {

CommandResult check_qq_plugin();
CommandResult install_qq_plugin(AppHandle& app);
CommandResult check_wecom_plugin();
CommandResult install_wecom_plugin(AppHandle& app);
CommandResult check_ddingtalk_plugin();
CommandResult install_ddingtalk_plugin(AppHandle& app);
CommandResult check_feishu_plugin();
CommandResult install_feishu_plugin(AppHandle& app);

// One row of the plugin table: what the checks match, the shipped package, the id that goes
// into plugins.allow, and the row's log and answer texts.
struct PluginRow {
  const char* match_a;
  const char* match_b;  // second match word (nullptr for Feishu, which has its own check)
  const char* package_file;
  const char* plugin_id;
  bool feishu;
  // check texts
  const char* check_start;
  const char* list_failed;   // {} error
  const char* list_output;   // {} output
  const char* found;         // {} line
  const char* not_found;
  // install texts
  const char* install_start;
  const char* package_missing;
  const char* running;          // {} package path
  const char* install_failed_log;  // {} error
  const char* install_failed;      // {} error
  const char* output;              // {} output
  const char* found_again;
  const char* enabled;
  const char* success;             // {} version
  const char* not_found_after_install;
};

enum class Plugin { Qq, Wecom, Ddingtalk, Feishu };
const PluginRow& plugin_row(Plugin plugin);

struct PluginStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> plugin_name;
  Value to_value() const;
};

struct FeishuPluginStatus {
  bool installed = false;
  bool configured = false;
  Value to_value() const;
};

// The body of the three check commands (never fails).
PluginStatus check_channel_plugin(const PluginRow& row);
// The check after its start line, on the result of a `plugins list` run: the list-failed or the
// list-output line, the verdict line and the status. Lets several checks share one run.
PluginStatus plugin_status_from_list(const PluginRow& row, const Result<std::string>& listed);
// The checks of `rows` one after the other, with every line and answer of check_channel_plugin,
// reading one `plugins list` run between them (the agent's tool starts slowly).
std::vector<PluginStatus> check_channel_plugins(const std::vector<const PluginRow*>& rows);
FeishuPluginStatus check_feishu_status();
// The body of the four install commands: the row's success text or its failure text.
Result<std::string> install_channel_plugin(AppHandle& app, const PluginRow& row);
// Records `plugin_id` in plugins.allow. Returns whether the document changed; a root or a
// `plugins` that is neither object nor null is left alone (nothing to write).
bool add_to_plugins_allow(nlohmann::json& doc, const std::string& plugin_id);

// Exposed for tests: the line rules of the plugin list.
std::optional<std::string> version_from_line(const std::string& line);
std::string lower_for_match(const std::string& text);

}  // namespace vh::plugins
