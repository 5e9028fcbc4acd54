#pragma once
// The agent's configuration file, environment file, providers, models, channels and the
// gateway token. Log target veltrane_helper::commands::config.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/types.h"

namespace vh::config {

// One model of a provider as the front end sends it.
struct ModelConfig {
  nlohmann::json raw;  // replaced by the typed fields when the provider commands are built
};
// One messaging channel as the front end sends it.
struct ChannelConfig {
  nlohmann::json raw;
};

// Argument readers: the error is the JSON reader's message (the dispatcher wraps it).
Result<std::vector<ModelConfig>> parse_model_configs(const nlohmann::json& value);
Result<ChannelConfig> parse_channel_config(const nlohmann::json& value);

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
