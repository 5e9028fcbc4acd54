// Provider catalogue, providers and models, the AI overview, channels and the gateway token.
#include "commands/config.h"
#include "commands/not_built.h"

namespace vh::config {

CommandResult get_official_providers() { return not_built("get_official_providers"); }
CommandResult get_ai_providers() { return not_built("get_ai_providers"); }
CommandResult save_provider(const std::string&, const std::string&, const std::optional<std::string>&,
                            const std::string&, const std::vector<ModelConfig>&) { return not_built("save_provider"); }
CommandResult delete_provider(const std::string&) { return not_built("delete_provider"); }
CommandResult set_primary_model(const std::string&) { return not_built("set_primary_model"); }
CommandResult add_available_model(const std::string&) { return not_built("add_available_model"); }
CommandResult remove_available_model(const std::string&) { return not_built("remove_available_model"); }
CommandResult get_ai_config() { return not_built("get_ai_config"); }
CommandResult get_channels_config() { return not_built("get_channels_config"); }
CommandResult save_channel_config(const ChannelConfig&) { return not_built("save_channel_config"); }
CommandResult clear_channel_config(const std::string&) { return not_built("clear_channel_config"); }
CommandResult get_or_create_gateway_token() { return not_built("get_or_create_gateway_token"); }
CommandResult get_dashboard_url() { return not_built("get_dashboard_url"); }

}  // namespace vh::config
