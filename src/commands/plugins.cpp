/*
 * Checks whether the agent lists each channel plugin and installs a plugin from a package shipped
 * with the app, driving the agent's command-line tool through shell::run_veltrane_command. Each
 * plugin has one constant table row holding its match words, package file, plugin id and every log
 * and answer text, and plugin_row maps the enum to that row. A check scans the text of one
 * `plugins list` run line by line, lower-casing each line before matching and taking a version
 * from the first line that matches. An install resolves the package, runs the install, confirms
 * that the plugin now shows up, then adds its id to plugins.allow in the agent config and enables
 * it. Feishu instead confirms through check_feishu_status, which also reads the config file.
 */
#include "commands/plugins.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "commands/config.h"
#include "core/log.h"
#include "core/text.h"
#include "utils/sandbox.h"
#include "utils/shell.h"

namespace vh::plugins {

namespace {

// Every log line in this file goes to the config command target, the target the header names.
spdlog::logger& log() { return logger("veltrane_helper::commands::config"); }

// Aggregate initialization is positional, so the values must follow PluginRow's field order. A
// list line matches when, lower-cased, it contains "qqbot" or "tamvero". The texts with {} are
// filled by fill with one value each.
constexpr PluginRow kQq{
    "qqbot", "tamvero", "tamvero-qqbot.tgz", "qqbot", false,
    "[QQ插件] 检查 QQ 插件安装状态...",
    "[QQ插件] 检查插件列表失败: {}",
    "[QQ插件] plugins list 输出: {}",
    "[QQ插件] ✓ QQ 插件已安装: {}",
    "[QQ插件] ✗ QQ 插件未安装",
    "[QQ插件] 开始从本地安装 QQ 插件...",
    "未找到本地 QQ 插件包 (tamvero-qqbot.tgz)，请检查 resources 目录",
    "[QQ插件] 执行 veltrane plugins install {} ...",
    "[QQ插件] ✗ 安装失败: {}",
    "安装 QQ 插件失败: {}\n\n请确保已提供本地安装包",
    "[QQ插件] 安装输出: {}",
    "[QQ插件] ✓ QQ 插件安装成功，正在配置并启用...",
    "[QQ插件] ✓ QQ 插件已启用项目",
    "QQ 插件安装成功并已启用: {}",
    "[QQ插件] 安装命令执行成功但插件未找到",
};

// Same layout as kQq. A list line matches on "wecom" or "bewlish".
constexpr PluginRow kWecom{
    "wecom", "bewlish", "bewlish-wecom.tgz", "wecom", false,
    "[微信插件] 检查微信插件安装状态...",
    "[微信插件] 检查插件列表失败: {}",
    "[微信插件] plugins list 输出: {}",
    "[微信插件] ✓ 微信插件已安装: {}",
    "[微信插件] ✗ 微信插件未安装",
    "[微信插件] 开始从本地安装微信插件...",
    "未找到本地 微信插件包 (bewlish-wecom.tgz)，请检查 resources 目录",
    "[微信插件] 执行 veltrane plugins install {} ...",
    "[微信插件] ✗ 安装失败: {}",
    "安装微信插件失败: {}\n\n请确保已提供本地安装包",
    "[微信插件] 安装输出: {}",
    "[微信插件] ✓ 微信插件安装成功，正在配置并启用...",
    "[微信插件] ✓ 微信插件已启用",
    "微信插件安装成功并已启用: {}",
    "[微信插件] 安装命令执行成功但插件未找到",
};

// Same layout as kQq. A list line matches on "ddingtalk" or "quenlibor".
constexpr PluginRow kDdingtalk{
    "ddingtalk", "quenlibor", "quenlibor-ddingtalk.tgz", "ddingtalk", false,
    "[钉钉插件] 检查钉钉插件安装状态...",
    "[钉钉插件] 检查插件列表失败: {}",
    "[钉钉插件] plugins list 输出: {}",
    "[钉钉插件] ✓ 钉钉插件已安装: {}",
    "[钉钉插件] ✗ 钉钉插件未安装",
    "[钉钉插件] 开始从本地安装钉钉插件...",
    "未找到本地 钉钉插件包 (quenlibor-ddingtalk.tgz)，请检查 resources 目录",
    "[钉钉插件] 执行 veltrane plugins install {} ...",
    "[钉钉插件] ✗ 安装失败: {}",
    "安装钉钉插件失败: {}\n\n请确保已提供本地安装包",
    "[钉钉插件] 安装输出: {}",
    "[钉钉插件] ✓ 钉钉插件安装成功，正在配置并启用...",
    "[钉钉插件] ✓ 钉钉插件已启用",
    "钉钉插件安装成功并已启用: {}",
    "[钉钉插件] 安装命令执行成功但插件未找到",
};

// The check texts are nullptr because feishu = true routes install_channel_plugin to
// check_feishu_status. This row must therefore reach only the install path, never
// check_channel_plugin or plugin_status_from_list, which read those fields.
constexpr PluginRow kFeishu{
    "veltrane-lark", nullptr, "k4rvel-tresk-feishu.tgz", "veltrane-lark", true,
    nullptr, nullptr, nullptr, nullptr, nullptr,
    "[飞书插件] 开始从本地安装飞书插件...",
    "未找到本地飞书插件包 (k4rvel-tresk-feishu.tgz)，请检查 resources 目录",
    "[飞书插件] 执行 veltrane plugins install {} ...",
    "[飞书插件] ✗ 安装失败: {}",
    "安装飞书插件失败: {}\n\n请确保已提供本地安装包",
    "[飞书插件] 安装输出: {}",
    "[飞书插件] ✓ 飞书插件安装成功，正在配置并启用...",
    "[飞书插件] ✓ 飞书插件已启用",
    "飞书插件安装成功并已启用: {}",
    "[飞书插件] 安装命令执行成功但插件未找到",
};

// Formats `templ` at run time with a single argument, so every template holds at most one {}
// placeholder. fmt throws format_error on a malformed template or on one that needs more
// arguments.
std::string fill(const char* templ, std::string_view value) {
  return fmt::format(fmt::runtime(templ), value);
}

// Byte length of the UTF-8 character at `i` (cut short at the end of the text).
size_t char_len(const std::string& text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte sets the width: below 0x80 gives one byte, below 0xE0 two, below 0xF0 three, and
  // anything else four. The min clamps a sequence cut off at the end, so a lone 0xE4 as the last
  // byte gives 1.
  return std::min<size_t>(c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4, text.size() - i);
}

// Length of the white-space character (Unicode White_Space) at `i`, or 0 when there is none.
size_t space_at(const std::string& text, size_t i) {
  size_t len = char_len(text, i);
  // A character counts as white space when trimming it on its own leaves nothing. Its full byte
  // length is returned so callers can step over it whole.
  return trim_view(std::string_view(text).substr(i, len)).empty() ? len : 0;
}

// An empty optional becomes JSON null, so the key is still present in the answer.
Value nullable(const std::optional<std::string>& s) { return s ? Value(*s) : Value(nullptr); }

}  // namespace

const PluginRow& plugin_row(Plugin plugin) {
  switch (plugin) {
    case Plugin::Qq: return kQq;
    case Plugin::Wecom: return kWecom;
    case Plugin::Ddingtalk: return kDdingtalk;
    case Plugin::Feishu: break;
  }
  return kFeishu;
}

// An absent version or name becomes null, so the object always carries all three keys.
Value PluginStatus::to_value() const {
  Value v = Value::object();
  v["installed"] = installed;
  v["version"] = nullable(version);
  v["plugin_name"] = nullable(plugin_name);
  return v;
}

// version is always null and plugin_name is fixed, giving PluginStatus's keys plus configured.
Value FeishuPluginStatus::to_value() const {
  Value v = Value::object();
  v["installed"] = installed;
  v["configured"] = configured;
  v["version"] = nullptr;
  v["plugin_name"] = "veltrane-lark";
  return v;
}

// The match words are ASCII, so besides ASCII only the two characters whose lower case is an
// ASCII letter matter: KELVIN SIGN (-> k) and LATIN CAPITAL I WITH DOT ABOVE (-> i + U+0307).
std::string lower_for_match(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A matched special sequence advances i past its extra bytes (2 or 1), so the loop's ++i lands
  // on the next character.
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The i + 2 < size check keeps the lookahead inside the string. A truncated sequence fails the
    // test and is copied byte by byte below.
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
        static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out += "i\xCC\x87";
      i += 1;
    } else {
      // Only ASCII A–Z are lowered. Every other byte, UTF-8 continuation bytes included, is copied
      // unchanged, so the length changes only at the two special sequences.
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> version_from_line(const std::string& line) {
  if (auto at = line.rfind('@'); at != std::string::npos) return trim(line.substr(at + 1));
  // Words are separated by runs of white space, non-ASCII spaces included.
  size_t i = 0;
  // Without '@', the version is the first white-space-separated word that starts with an ASCII
  // digit. For example, "qqbot  loaded  0.4.1" yields "0.4.1", and a line with no such word yields
  // nullopt.
  while (i < line.size()) {
    while (i < line.size()) {
      size_t n = space_at(line, i);
      if (n == 0) break;
      i += n;
    }
    // Each outer pass skips one run of spaces and then reads one word, so i always moves forward.
    // When only spaces remain, start equals the size and the loop ends.
    size_t start = i;
    while (i < line.size() && space_at(line, i) == 0) i += char_len(line, i);
    // Only the first character is tested, so "1st" qualifies but "v1.0" does not.
    if (i > start && line[start] >= '0' && line[start] <= '9') return line.substr(start, i - start);
  }
  return std::nullopt;
}

PluginStatus check_channel_plugin(const PluginRow& row) {
  log().info("{}", row.check_start);
  // This runs its own `plugins list` each time it is called; check_channel_plugins shares one run
  // across rows instead.
  return plugin_status_from_list(row, shell::run_veltrane_command(shell::agent_cli::plugins_list()));
}

PluginStatus plugin_status_from_list(const PluginRow& row, const Result<std::string>& listed) {
  // A failed list run reads as not installed: the default PluginStatus has installed false and no
  // version or name.
  if (!listed) {
    log().warn("{}", fill(row.list_failed, listed.error()));
    return {};
  }
  log().debug("{}", fill(row.list_output, *listed));
  // The first matching line decides. plugin_name is that whole line trimmed, not just the id.
  for (const std::string& line : split_lines(*listed)) {
    std::string lower = lower_for_match(line);
    // match_a must be non-null. match_b may be null, in which case it is skipped.
    if (lower.find(row.match_a) == std::string::npos &&
        (!row.match_b || lower.find(row.match_b) == std::string::npos))
      continue;
    log().info("{}", fill(row.found, line));
    return {true, version_from_line(line), trim(line)};
  }
  log().info("{}", row.not_found);
  return {};
}

std::vector<PluginStatus> check_channel_plugins(const std::vector<const PluginRow*>& rows) {
  std::vector<PluginStatus> out;
  // With no rows there is no list run, and the result is empty.
  if (rows.empty()) return out;
  // The first row's start line is logged before the shared run, so the log reads as it would for a
  // single check.
  log().info("{}", rows.front()->check_start);
  auto listed = shell::run_veltrane_command(shell::agent_cli::plugins_list());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Later rows log their start line just before their verdict. out keeps the order of rows.
    if (i > 0) log().info("{}", rows[i]->check_start);
    out.push_back(plugin_status_from_list(*rows[i], listed));
  }
  return out;
}

FeishuPluginStatus check_feishu_status() {
  log().info("[飞书插件] 检查飞书插件安装与配置状态...");
  // A missing or unreadable config acts as an empty object, so then only the list run can mark the
  // plugin installed.
  config::Document doc = config::read_agent_config().value_or(config::Document::object());
  auto listed = shell::run_veltrane_command(shell::agent_cli::plugins_list());
  // This is a substring test on the whole lower-cased list output. A failed run counts as not
  // listed.
  bool in_list = listed && lower_for_match(*listed).find("veltrane-lark") != std::string::npos;

  using Ptr = config::Document::json_pointer;
  FeishuPluginStatus status;
  // Either an install record in the config or a list entry is enough to mark it installed.
  status.installed = doc.contains(Ptr("/plugins/installs/veltrane-lark")) || in_list;
  const config::Document* channel = nullptr;
  // When both exist, the "feishu" channel key takes precedence over "veltrane-lark".
  if (doc.contains(Ptr("/channels/feishu")))
    channel = &doc.at(Ptr("/channels/feishu"));
  else if (doc.contains(Ptr("/channels/veltrane-lark")))
    channel = &doc.at(Ptr("/channels/veltrane-lark"));
  // Configured requires a non-empty object. An empty object, an array or a scalar all count as not
  // configured.
  status.configured = channel && channel->is_object() && !channel->empty();
  log().info("[飞书插件] 状态结果: installed={}, configured={}", status.installed, status.configured);
  return status;
}

bool add_to_plugins_allow(nlohmann::json& doc, const std::string& plugin_id) {
  // A null root, such as a fresh document, becomes an object so it can be extended.
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return false;  // not a document we can extend without damaging it
  // A missing plugins key gets the full skeleton of allow, entries and installs. A plugins key
  // that is present but null becomes an empty object, and allow is added just below.
  if (!doc.contains("plugins") || doc["plugins"].is_null()) {
    if (!doc.contains("plugins"))
      doc["plugins"] = {{"allow", nlohmann::json::array()},
                        {"entries", nlohmann::json::object()},
                        {"installs", nlohmann::json::object()}};
    else
      doc["plugins"] = nlohmann::json::object();
  }
  nlohmann::json& plugins = doc["plugins"];
  if (!plugins.is_object()) return false;
  if (!plugins.contains("allow")) plugins["allow"] = nlohmann::json::array();
  nlohmann::json& allow = plugins["allow"];
  if (!allow.is_array()) return false;
  // If the id is already there as a string, the document is left unchanged and false is returned,
  // so repeated installs never add duplicates.
  for (const auto& item : allow)
    if (item.is_string() && item.get_ref<const std::string&>() == plugin_id) return false;
  log().info("[插件管理] 将 {} 加入 plugins.allow 白名单", plugin_id);
  allow.push_back(plugin_id);
  return true;
}

Result<std::string> install_channel_plugin(AppHandle& app, const PluginRow& row) {
  log().info("{}", row.install_start);
  // Fails with the row's package_missing text when the resource cannot be resolved.
  auto found = sandbox::resolve_resource_path(app.resource_resolver(), row.package_file);
  if (!found) return fail(row.package_missing);
  std::string package = sandbox::path_to_string(*found);
  // npm reads "dir/x.tgz" (no leading "/" or "./") as a GitHub shorthand and runs git, so the
  // agent always gets an absolute path.
  if (!package.starts_with("/")) {
    char cwd[4096];
    // If getcwd fails (for example, when the directory path exceeds the 4096-byte buffer), the
    // relative path is passed on unchanged.
    if (::getcwd(cwd, sizeof cwd)) package = std::string(cwd) + "/" + package;
  }
  log().info("{}", fill(row.running, package));
  auto installed = shell::run_veltrane_command(shell::agent_cli::plugins_install(package));
  // The install error both goes to the log and fills the row's failure answer.
  if (!installed) {
    log().error("{}", fill(row.install_failed_log, installed.error()));
    return fail(fill(row.install_failed, installed.error()));
  }
  log().info("{}", fill(row.output, *installed));

  std::optional<std::string> version;
  // Assigned in both branches below before it is read.
  bool seen;
  // Feishu's presence comes from check_feishu_status, which gives no version, so its success text
  // is filled with an empty string.
  if (row.feishu) {
    seen = check_feishu_status().installed;
  } else {
    PluginStatus status = check_channel_plugin(row);
    seen = status.installed;
    version = status.version;
  }
  // The answer is a fixed text shared by all rows; only the log line is row-specific.
  if (!seen) {
    log().warn("{}", row.not_found_after_install);
    return fail("安装命令执行成功但插件未找到，请检查 veltrane 版本");
  }
  log().info("{}", row.found_again);

  // A configuration that cannot be read or written does not undo a working installation.
  (void)config::edit_agent_config(
      [&](config::Document& doc) -> Result<bool> { return add_to_plugins_allow(doc, row.plugin_id); });
  (void)shell::run_veltrane_command(shell::agent_cli::plugins_enable(row.plugin_id));
  log().info("{}", row.enabled);
  // A plugin with no parsed version gets an empty string in its success text.
  return fill(row.success, version.value_or(""));
}

namespace {
// The check answer is always a PluginStatus object, never a failure.
CommandResult check_command(Plugin plugin) { return check_channel_plugin(plugin_row(plugin)).to_value(); }
CommandResult install_command(AppHandle& app, Plugin plugin) {
  auto result = install_channel_plugin(app, plugin_row(plugin));
  // Failure text passes through unchanged; success text becomes a JSON string.
  if (!result) return fail(result.error());
  return Value(*result);
}
}  // namespace

CommandResult check_qq_plugin() { return check_command(Plugin::Qq); }
CommandResult install_qq_plugin(AppHandle& app) { return install_command(app, Plugin::Qq); }
CommandResult check_wecom_plugin() { return check_command(Plugin::Wecom); }
CommandResult install_wecom_plugin(AppHandle& app) { return install_command(app, Plugin::Wecom); }
CommandResult check_ddingtalk_plugin() { return check_command(Plugin::Ddingtalk); }
CommandResult install_ddingtalk_plugin(AppHandle& app) { return install_command(app, Plugin::Ddingtalk); }
// Only Feishu's check uses check_feishu_status, so its answer also carries configured.
CommandResult check_feishu_plugin() { return check_feishu_status().to_value(); }
CommandResult install_feishu_plugin(AppHandle& app) { return install_command(app, Plugin::Feishu); }

}  // namespace vh::plugins
