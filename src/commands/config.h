#pragma once
// The agent's configuration file, environment file, providers, models, channels and the
// gateway token. Log target veltrane_helper::commands::config.
//
// Besides the 17 commands this header exports the helpers other modules edit the same files
// with. Every read-change-write of veltrane.json must hold lock_agent_config() (or go through
// edit_agent_config) so two commands, of this copy of the program or of another, never lose
// each other's change.
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/types.h"
#include "core/file_lock.h"

namespace vh::config {

// The agent's document: objects keep their members sorted by the bytes of the key.
using Document = nlohmann::json;

// ---- veltrane.json -------------------------------------------------------------------------

// Strict JSON (one value, white space around it) with the agent's number rules: integers that
// fit 64 bits stay integers, everything else is a double; the last of duplicate keys wins.
// The error names line and column ("expected value at line 1 column 1").
Result<Document> parse_document(std::string_view text);

// The file format: sorted keys, two-space indent, `{}`/`[]` for empties, no final newline,
// doubles always with a fraction or an exponent (1e3 -> 1000.0).
Result<std::string> serialize_document(const Document& doc);

// The whole document; `{}` when the file is absent. Errors: "读取配置文件失败: {}",
// "解析配置文件失败: {}".
Result<Document> read_agent_config();
// Writes the whole file atomically. Errors: "序列化配置失败: {}", "写入配置文件失败: {}".
Result<void> write_agent_config(const Document& doc);

// The lock around each read-change-write of veltrane.json, held by this process's threads and
// by every other copy of the program alike. Error: "锁定配置文件失败: {}".
Result<EditLock> lock_agent_config();

// Read, change and write under the lock. `change` returns false to skip the write.
Result<void> edit_agent_config(const std::function<Result<bool>(Document&)>& change);

// Creates the parent directory (0700 for new ones) and writes the bytes through a temporary
// file and a rename; the file gets `new_mode`, also when it existed with another mode. The
// error is the I/O error text.
Result<void> write_file_with_parents(const std::string& path, const std::string& bytes,
                                     mode_t new_mode = 0600);

// Walks `keys` from `doc`: a missing member becomes {}, an existing one is kept, null becomes
// {}. Returns the value at the end of the path, which is then an object. A value on the way
// (the root included) that is neither object nor null is an error and nothing is changed.
Result<Document*> ensure_object_path(Document& doc, std::initializer_list<std::string_view> keys);

// The document in the file format with API keys, tokens and credential values replaced by
// "***" and the query of every address cut to "?***", for debug lines.
std::string redacted_for_log(const Document& doc);

// Result values keep their key order: the document converted member by member.
Value to_value(const Document& doc);

// ---- environment file ----------------------------------------------------------------------

// Saves `export KEY="VALUE"` so that it is the definition that counts (core/env_file): it takes
// the place of the key's first definition and the key's later definitions are removed; every
// other line is kept byte for byte, line ends become line feeds. Keys must match
// [A-Za-z_][A-Za-z0-9_]*; values may not hold " \ $ ` CR LF or NUL (the file is sourced by a
// shell). Only a missing file counts as empty; any other read failure fails the write and
// leaves the file alone. Held under a lock every copy of the program takes, beside the file
// (error "锁定环境文件失败: {}").
Result<void> write_env_value(const std::string& path, const std::string& key, const std::string& value);
// The value of the key's last definition (core/env_file), or nothing.
std::optional<std::string> read_env_value(const std::string& path, const std::string& key);

// "VELTRANE_{ID}_{FIELD}", the key a channel's test field is stored under.
std::string channel_test_key(std::string_view channel_id, std::string_view field);

// ---- command arguments ---------------------------------------------------------------------

struct ModelCostConfig {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

// One model of a provider as the front end sends it.
struct ModelConfig {
  std::string id;
  std::string name;
  std::optional<std::string> api;
  std::vector<std::string> input;
  std::optional<uint32_t> context_window;
  std::optional<uint32_t> max_tokens;
  std::optional<bool> reasoning;
  std::optional<ModelCostConfig> cost;
};

// One messaging channel as the front end sends it.
struct ChannelConfig {
  std::string id;
  std::string channel_type;
  bool enabled = false;
  Document config = Document::object();
};

// Argument readers: the error is the JSON reader's message (the dispatcher wraps it).
Result<std::vector<ModelConfig>> parse_model_configs(const nlohmann::json& value);
Result<ChannelConfig> parse_channel_config(const nlohmann::json& value);

// ---- commands ------------------------------------------------------------------------------

CommandResult get_config();
CommandResult save_config(const nlohmann::json& config);
CommandResult get_env_value(const std::string& key);
CommandResult save_env_value(const std::string& key, const std::string& value);
CommandResult get_official_providers();
CommandResult get_ai_providers();
CommandResult save_provider(const std::string& provider_name, const std::string& base_url,
                            const std::optional<std::string>& api_key, const std::string& api_type,
                            const std::vector<ModelConfig>& models);
CommandResult delete_provider(const std::string& provider_name);
CommandResult set_primary_model(const std::string& model_id);
CommandResult add_available_model(const std::string& model_id);
CommandResult remove_available_model(const std::string& model_id);
CommandResult get_ai_config();
CommandResult get_channels_config();
CommandResult save_channel_config(const ChannelConfig& channel);
CommandResult clear_channel_config(const std::string& channel_id);
CommandResult get_or_create_gateway_token();
CommandResult get_dashboard_url();

}  // namespace vh::config
