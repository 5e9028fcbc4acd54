#include "commands/config.h"

#include "commands/not_built.h"

namespace vh::config {

Result<std::vector<ModelConfig>> parse_model_configs(const nlohmann::json& value) {
  std::vector<ModelConfig> models;
  if (!value.is_array()) return fail("invalid type: expected a sequence");
  for (const auto& item : value) models.push_back({item});
  return models;
}

Result<ChannelConfig> parse_channel_config(const nlohmann::json& value) {
  return ChannelConfig{value};
}

CommandResult get_config() { return not_built("get_config"); }
CommandResult save_config(const nlohmann::json& config) { return not_built("save_config"); }
CommandResult get_env_value(const std::string& key) { return not_built("get_env_value"); }
CommandResult save_env_value(const std::string& key, const std::string& value) { return not_built("save_env_value"); }
CommandResult get_official_providers() { return not_built("get_official_providers"); }
CommandResult get_ai_providers() { return not_built("get_ai_providers"); }
CommandResult save_provider(const std::string& provider_name, const std::string& base_url,
                            const std::optional<std::string>& api_key, const std::string& api_type,
                            const std::vector<ModelConfig>& models) { return not_built("save_provider"); }
CommandResult delete_provider(const std::string& provider_name) { return not_built("delete_provider"); }
CommandResult set_primary_model(const std::string& model_id) { return not_built("set_primary_model"); }
CommandResult add_available_model(const std::string& model_id) { return not_built("add_available_model"); }
CommandResult remove_available_model(const std::string& model_id) { return not_built("remove_available_model"); }
CommandResult get_ai_config() { return not_built("get_ai_config"); }
CommandResult get_channels_config() { return not_built("get_channels_config"); }
CommandResult save_channel_config(const ChannelConfig& channel) { return not_built("save_channel_config"); }
CommandResult clear_channel_config(const std::string& channel_id) { return not_built("clear_channel_config"); }
CommandResult get_or_create_gateway_token() { return not_built("get_or_create_gateway_token"); }
CommandResult get_dashboard_url() { return not_built("get_dashboard_url"); }

}  // namespace vh::config
