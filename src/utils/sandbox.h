#pragma once
// The tree the program owns under ~/.veltrane, the shipped resources and archive unpacking.
// Paths are formed by appending "/name" to the parent's text: nothing is normalised, so a
// HOME ending in "/" gives a double slash.
#include <cstdio>
#include <optional>
#include <string>

#include "core/result.h"

namespace vh {
class AppHandle;
}

namespace vh::sandbox {

// HOME when set and not empty; else the account's home from the user database; else nothing.
std::optional<std::string> home_dir();

std::string get_veltrane_dir();          // "{home}/.veltrane" or the literal "~/.veltrane"
std::string get_env_file_path();         // "{veltrane}/env"
std::string get_config_file_path();      // "{veltrane}/veltrane.json"
std::string get_sandbox_dir();           // "{veltrane}/sandbox", created when missing
std::string get_sandbox_node_dir();      // "{sandbox}/node"
std::string get_sandbox_node_path();     // "{node}/bin/node"
std::string get_sandbox_npm_path();      // "{node}/bin/npm"
std::string get_sandbox_npm_cache_dir(); // "{sandbox}/.npm-cache"
std::string get_sandbox_app_dir();       // "{sandbox}/veltrane-app"
std::string get_sandbox_veltrane_path(); // "{app}/node_modules/.bin/veltrane"

bool is_sandbox_node_installed();
bool is_sandbox_veltrane_installed();

// Bytes that are not UTF-8 replaced by U+FFFD.
std::string path_to_string(const std::string& path);

// "linux" in this build.
const char* get_platform();

// Finds a shipped file by bare name: the application's resource directory first (resources/,
// resources/plugins/, the name itself), then the working directory's development folders.
std::optional<std::string> resolve_resource_path(AppHandle& app, const std::string& name);

// Unpacks a gzip-compressed tar archive into `dest`, dropping each entry's first component.
Result<void> extract_tar_gz(std::FILE* archive, const std::string& dest);

// chmod 0755 of the sandbox's node, npm and npx; failures only logged.
void set_sandbox_node_permissions();

}  // namespace vh::sandbox
