#pragma once
// The 52 command names and the dispatcher the shell calls for every command call.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/app_handle.h"
#include "commands/types.h"

namespace vh {

using Reply = std::function<void(CommandResult)>;

// Called on the main thread. When `name` is registered, queues the command on a worker thread
// (which reads the arguments, runs the body and calls `reply` exactly once) and returns true.
// Short calls share a small pool; calls that may block for long each get a thread of their own,
// so they never hold up the short ones. Otherwise returns false and never calls `reply`: the shell answers
// "Command {} not found" itself.
bool dispatch_invoke(std::string_view name, nlohmann::json args, std::shared_ptr<AppHandle> app,
                     Reply reply);

// Reads the arguments and runs the command on the calling thread. Never throws: an exception
// from a body becomes an error text. An unknown name gives "Command {} not found".
CommandResult run_command(std::string_view name, const nlohmann::json& args, AppHandle& app);

std::span<const std::string_view> command_names();
// Whether `name` runs on the short-call pool (it only touches our own files).
bool is_short_command(std::string_view name);
bool is_command(std::string_view name);

}  // namespace vh
