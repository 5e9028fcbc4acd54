#pragma once
// The tree the program owns under ~/.veltrane, the shipped resources and archive unpacking.
// Paths are formed by appending "/name" to the parent's text: nothing is normalised, so a
// HOME ending in "/" gives a double slash.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace vh::sandbox {

// HOME when set and not empty; else the account's home from the user database; else nothing.
std::optional<std::string> home_dir();

std::string get_veltrane_dir();          // "{home}/.veltrane" or the literal "~/.veltrane"
std::string get_env_file_path();         // "{veltrane}/env"
std::string get_config_file_path();      // "{veltrane}/veltrane.json"
std::string get_gateway_token_path();    // "{veltrane}/gateway-token"
std::string get_install_lock_path();     // "{veltrane}/.install.lock", taken by every copy of the program
std::string get_sandbox_dir();           // "{veltrane}/sandbox", created when missing
std::string get_sandbox_node_dir();      // "{sandbox}/node"
std::string get_sandbox_node_path();     // "{node}/bin/node"
std::string get_sandbox_npm_path();      // "{node}/bin/npm"
std::string get_sandbox_npm_cache_dir(); // "{sandbox}/.npm-cache"
std::string get_sandbox_app_dir();       // "{sandbox}/veltrane-app"
std::string get_sandbox_veltrane_path(); // "{app}/node_modules/.bin/veltrane"

bool is_sandbox_node_installed();
bool is_sandbox_veltrane_installed();

// Creates the agent directory, mode 0700 (it holds keys and tokens), with missing parents when
// it does not exist yet. An existing one is left as it is.
Result<void> ensure_veltrane_dir();

// Start-up: removes the temporary files that interrupted writes of the environment file,
// veltrane.json and the gateway token left in the agent directory (see remove_stale_temp_files in core/fs).
void remove_stale_temp_files();

// Bytes that are not UTF-8 replaced by U+FFFD.
std::string path_to_string(const std::string& path);

// "linux" in this build.
const char* get_platform();

// The shell's path resolver (commands pass their application handle's): `relative` under the
// application's resource directory. Fails only when that directory cannot be determined; does
// not test that the file exists.
using ResourceResolver = std::function<Result<std::string>(const std::string& relative)>;

// Finds a shipped file by bare name: the application's resource directory first (resources/,
// resources/plugins/, the name itself), then, in builds made with VH_DEV_RESOURCE_FALLBACK
// (development runs from the source tree), the working directory's development folders. A
// candidate that another user could have put there or could swap (a directory on its way
// writable by others and not sticky, or owned by someone else than us or root) is skipped.
std::optional<std::string> resolve_resource_path(const ResourceResolver& resolve,
                                                 const std::string& name);
// The same with the working-directory search turned on or off by the caller.
std::optional<std::string> resolve_resource_path(const ResourceResolver& resolve,
                                                 const std::string& name, bool search_working_dir);

#ifndef VH_DEV_RESOURCE_FALLBACK
#define VH_DEV_RESOURCE_FALLBACK 0
#endif
// Whether this build searches the working directory for shipped files (CMake option
// VH_DEV_RESOURCE_FALLBACK: on for source-tree builds, off for packages).
inline constexpr bool kDevResourceFallback = VH_DEV_RESOURCE_FALLBACK;

// Well above what the Node.js archive unpacks to (under 200 MB).
constexpr uint64_t kMaxUnpackedBytes = uint64_t{2} << 30;

// Unpacks a gzip-compressed tar archive into `dest`, dropping each entry's first component.
// File modes are the entry's permission bits less the process umask. Stops with an error once
// the files' contents would exceed `max_total_bytes` in all (the file being written when the
// bound is passed is removed; nothing outside `dest` is touched).
Result<void> extract_tar_gz(std::FILE* archive, const std::string& dest,
                            uint64_t max_total_bytes = kMaxUnpackedBytes);

// chmod 0755 of the sandbox's node, npm and npx; failures only logged. A tool that is a link
// is followed only to a regular file inside the node directory; anything else is left alone.
void set_sandbox_node_permissions();

}  // namespace vh::sandbox
