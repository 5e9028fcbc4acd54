// Provisional: the program runner replaces this file.
#include "utils/shell.h"

namespace vh::shell {

std::string default_gateway_token() { return "veltrane-local-gateway-auth"; }
std::string get_extended_path() { return get_env("PATH").value_or(""); }
void reset_extended_path_cache_for_tests() {}
std::optional<std::string> find_veltrane_path() { return std::nullopt; }
std::vector<std::pair<std::string, std::string>> mirror_env() { return {}; }
Result<std::string> run_veltrane_command(const std::vector<std::string>&) { return fail("not built"); }
Result<std::string> run_bash_command(const std::string&) { return fail("not built"); }
Result<std::string> get_command_version(const std::string&) { return fail("not built"); }
bool is_git_available() { return false; }

}  // namespace vh::shell
