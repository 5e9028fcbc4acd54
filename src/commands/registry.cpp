/*
 * Maps command names from the page to handler functions and runs them with JSON arguments, turning
 * argument errors and exceptions into failure answers. kCommands holds one name and one lambda per
 * command. Each lambda reads its arguments through Args, which throws ArgError carrying a
 * ready-made answer text when a key is missing or has the wrong type. run_entry catches that and
 * every other exception. run_command runs a call on the caller's thread, while dispatch_invoke
 * queues it on one of two work pools, chosen by kShortCommands, and delivers the result through
 * the reply callback.
 */
#include "commands/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
#include <tuple>

#include "commands/config.h"
#include "commands/diagnostics.h"
#include "commands/feishu.h"
#include "commands/installer.h"
#include "commands/plugins.h"
#include "commands/process.h"
#include "commands/service.h"
#include "core/log.h"
#include "core/text.h"
#include "core/work_pool.h"

namespace vh {
namespace {

using nlohmann::json;

// An argument that could not be read: the whole answer text is built here.
struct ArgError {
  // run_entry returns this text as the failure unchanged.
  std::string text;
};

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  // For example: "invalid args `port` for command `check_port_in_use`: invalid type: string "x",
  // expected u16".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// How a JSON reader names the value it found ("integer `70000`", "string \"x\"", "null").
std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      // A whole-valued double such as 70000.0 formats as "70000", so ".0" is appended to show it
      // is floating point. Infinities and NaN are left as formatted.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case json::value_t::string: return "string " + vh::quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(v), expected);
}

// Reads typed arguments for one command. It holds a view of the command name and a reference to
// the JSON, so it must not outlive either.
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  // The value under `key`, or nothing when the key is missing (or the arguments are no object).
  const json* find(std::string_view key) const {
    // Non-object arguments, such as null or an array, make every key missing: required keys then
    // fail and optional ones read as absent.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  const json& required(std::string_view key) const {
    const json* v = find(key);
    // The reason names the command and key a second time inside the common prefix.
    if (!v)
      throw ArgError{invalid_args(key, command_,
                                  fmt::format("command {} missing required key {}", command_, key))};
    return *v;
  }

  // Always throws, so callers may skip a return after it.
  [[noreturn]] void bad(std::string_view key, std::string why) const {
    throw ArgError{invalid_args(key, command_, why)};
  }

  std::string string(std::string_view key) const { return as_string(key, required(key)); }

  std::optional<std::string> optional_string(std::string_view key) const {
    const json* v = find(key);
    // A null value is treated like a missing key; any other non-string fails with an invalid-type
    // text.
    if (!v || v->is_null()) return std::nullopt;
    return as_string(key, *v);
  }

  bool boolean(std::string_view key) const {
    const json& v = required(key);
    // Only a JSON boolean is accepted; 0, 1 and "true" all fail.
    if (!v.is_boolean()) bad(key, invalid_type(v, "a boolean"));
    return v.get<bool>();
  }

  template <class T>
  T unsigned_int(std::string_view key, const json& v, std::string_view type_name) const {
    // Unsigned and signed JSON integers are checked separately. Floats such as 8080.0, and
    // strings, fail with an invalid-type text.
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      // For u16, 70000 fails with "invalid value: integer `70000`, expected u16".
      if (n > std::numeric_limits<T>::max())
        bad(key, fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      // Negative values are rejected before the cast to uint64_t, where -1 would wrap to a huge
      // number.
      if (n < 0) bad(key, fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
      if (static_cast<uint64_t>(n) > std::numeric_limits<T>::max())
        bad(key, fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
      return static_cast<T>(n);
    }
    // Reached for every non-integer. bad never returns, so the function needs no return here.
    bad(key, invalid_type(v, type_name));
  }

  uint16_t u16(std::string_view key) const { return unsigned_int<uint16_t>(key, required(key), "u16"); }

  std::optional<uint32_t> optional_u32(std::string_view key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return unsigned_int<uint32_t>(key, *v, "u32");
  }

  // Accepts any value, null included, as long as the key exists.
  const json& any(std::string_view key) const { return required(key); }

  std::string_view command() const { return command_; }

 private:
  std::string as_string(std::string_view key, const json& v) const {
    if (!v.is_string()) bad(key, invalid_type(v, "a string"));
    return v.get<std::string>();
  }

  std::string_view command_;
  const json& args_;
};

using Handler = CommandResult (*)(const Args&, AppHandle&);

struct Entry {
  std::string_view name;
  Handler run;
};

// Runs a parser on a required value. A parse error text becomes the reason after the key and
// command.
template <class T>
T record(const Args& a, std::string_view key, Result<T> (*parse)(const json&)) {
  auto parsed = parse(a.required(key));
  if (!parsed) a.bad(key, parsed.error());
  return std::move(*parsed);
}

// clang-format off
constexpr std::array<Entry, 52> kCommands{{
  // agent configuration
  {"get_config", [](const Args&, AppHandle&) { return config::get_config(); }},
  {"save_config", [](const Args& a, AppHandle&) { return config::save_config(a.any("config")); }},
  {"get_env_value", [](const Args& a, AppHandle&) { return config::get_env_value(a.string("key")); }},
  {"save_env_value", [](const Args& a, AppHandle&) {
     // key is read before value, so when both are missing the error reports key.
     auto key = a.string("key");
     auto value = a.string("value");
     return config::save_env_value(key, value); }},
  {"get_official_providers", [](const Args&, AppHandle&) { return config::get_official_providers(); }},
  {"get_ai_providers", [](const Args&, AppHandle&) { return config::get_ai_providers(); }},
  {"save_provider", [](const Args& a, AppHandle&) {
     // Arguments are read in this order, and the first missing or malformed one in this sequence
     // is the one reported.
     auto provider_name = a.string("providerName");
     auto base_url = a.string("baseUrl");
     auto api_key = a.optional_string("apiKey");
     auto api_type = a.string("apiType");
     auto models = record<std::vector<config::ModelConfig>>(a, "models", config::parse_model_configs);
     return config::save_provider(provider_name, base_url, api_key, api_type, models); }},
  {"delete_provider", [](const Args& a, AppHandle&) { return config::delete_provider(a.string("providerName")); }},
  {"set_primary_model", [](const Args& a, AppHandle&) { return config::set_primary_model(a.string("modelId")); }},
  {"add_available_model", [](const Args& a, AppHandle&) { return config::add_available_model(a.string("modelId")); }},
  {"remove_available_model", [](const Args& a, AppHandle&) { return config::remove_available_model(a.string("modelId")); }},
  {"get_ai_config", [](const Args&, AppHandle&) { return config::get_ai_config(); }},
  {"get_channels_config", [](const Args&, AppHandle&) { return config::get_channels_config(); }},
  {"save_channel_config", [](const Args& a, AppHandle&) {
     return config::save_channel_config(record<config::ChannelConfig>(a, "channel", config::parse_channel_config)); }},
  {"clear_channel_config", [](const Args& a, AppHandle&) { return config::clear_channel_config(a.string("channelId")); }},
  {"get_or_create_gateway_token", [](const Args&, AppHandle&) { return config::get_or_create_gateway_token(); }},
  {"get_dashboard_url", [](const Args&, AppHandle&) { return config::get_dashboard_url(); }},
  // channel plugins
  {"check_qq_plugin", [](const Args&, AppHandle&) { return plugins::check_qq_plugin(); }},
  {"install_qq_plugin", [](const Args&, AppHandle& app) { return plugins::install_qq_plugin(app); }},
  {"check_wecom_plugin", [](const Args&, AppHandle&) { return plugins::check_wecom_plugin(); }},
  {"install_wecom_plugin", [](const Args&, AppHandle& app) { return plugins::install_wecom_plugin(app); }},
  {"check_ddingtalk_plugin", [](const Args&, AppHandle&) { return plugins::check_ddingtalk_plugin(); }},
  {"install_ddingtalk_plugin", [](const Args&, AppHandle& app) { return plugins::install_ddingtalk_plugin(app); }},
  {"check_feishu_plugin", [](const Args&, AppHandle&) { return plugins::check_feishu_plugin(); }},
  {"install_feishu_plugin", [](const Args&, AppHandle& app) { return plugins::install_feishu_plugin(app); }},
  // installation
  {"install_all_components", [](const Args& a, AppHandle& app) {
     // A missing or null registry passes nullopt.
     return installer::install_all_components(a.optional_string("registry"), app); }},
  {"init_veltrane_config", [](const Args&, AppHandle&) { return installer::init_veltrane_config(); }},
  {"setup_shell_integration", [](const Args&, AppHandle&) { return installer::setup_shell_integration(); }},
  {"check_environment", [](const Args&, AppHandle&) { return installer::check_environment(); }},
  {"update_veltrane", [](const Args&, AppHandle& app) { return installer::update_veltrane(app); }},
  {"uninstall_veltrane", [](const Args& a, AppHandle&) { return installer::uninstall_veltrane(a.boolean("fully")); }},
  {"check_veltrane_update", [](const Args&, AppHandle&) { return installer::check_veltrane_update(); }},
  {"install_nodejs", [](const Args&, AppHandle&) { return installer::install_nodejs(); }},
  {"install_veltrane", [](const Args&, AppHandle&) { return installer::install_veltrane(); }},
  {"open_install_terminal", [](const Args& a, AppHandle&) { return installer::open_install_terminal(a.string("installType")); }},
  // gateway service
  {"start_service", [](const Args&, AppHandle&) { return service::start_service(); }},
  {"stop_service", [](const Args&, AppHandle&) { return service::stop_service(); }},
  {"restart_service", [](const Args&, AppHandle&) { return service::restart_service(); }},
  {"get_service_status", [](const Args&, AppHandle&) { return service::get_service_status(); }},
  {"get_logs", [](const Args& a, AppHandle&) { return service::get_logs(a.optional_u32("lines")); }},
  {"clear_service_logs", [](const Args&, AppHandle&) { return service::clear_service_logs(); }},
  // probes
  {"check_veltrane_installed", [](const Args&, AppHandle&) { return process_cmd::check_veltrane_installed(); }},
  {"get_veltrane_version", [](const Args&, AppHandle&) { return process_cmd::get_veltrane_version(); }},
  {"check_port_in_use", [](const Args& a, AppHandle&) { return process_cmd::check_port_in_use(a.u16("port")); }},
  // diagnostics
  {"run_doctor", [](const Args&, AppHandle&) { return diagnostics::run_doctor(); }},
  {"test_ai_connection", [](const Args&, AppHandle&) { return diagnostics::test_ai_connection(); }},
  {"get_system_info", [](const Args&, AppHandle&) { return diagnostics::get_system_info(); }},
  {"test_channel", [](const Args& a, AppHandle&) { return diagnostics::test_channel(a.string("channelType")); }},
  {"start_channel_login", [](const Args& a, AppHandle&) { return diagnostics::start_channel_login(a.string("channelType")); }},
  // Feishu onboarding
  {"start_feishu_interactive_install", [](const Args&, AppHandle& app) {
     // The session lives in the AppHandle, so start, input and stop all act on the same Feishu
     // session.
     return feishu::start_feishu_interactive_install(app.feishu_session(), app); }},
  {"send_feishu_install_input", [](const Args& a, AppHandle& app) {
     return feishu::send_feishu_install_input(a.string("input"), app.feishu_session()); }},
  {"stop_feishu_install", [](const Args&, AppHandle& app) { return feishu::stop_feishu_install(app.feishu_session()); }},
}};
// clang-format on

const Entry* find_entry(std::string_view name) {
  // A linear scan in which the first entry with the name wins, so names must stay unique.
  for (const auto& e : kCommands)
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

// Built at compile time in table order; command_names hands out this array.
constexpr auto kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

CommandResult run_entry(const Entry& entry, const json& args, AppHandle& app) {
  try {
    // Args is built from the entry's stored name, so error texts always show the registered
    // spelling.
    return entry.run(Args(entry.name, args), app);
  } catch (const ArgError& e) {
    return fail(e.text);
  } catch (const std::exception& e) {
    logger("veltrane_helper").error("命令 {} 出现内部错误: {}", entry.name, e.what());
    return fail(fmt::format("命令 {} 出现内部错误: {}", entry.name, e.what()));
  } catch (...) {
    logger("veltrane_helper").error("命令 {} 出现未知内部错误", entry.name);
    return fail(fmt::format("命令 {} 出现内部错误", entry.name));
  }
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

bool is_command(std::string_view name) { return find_entry(name) != nullptr; }

CommandResult run_command(std::string_view name, const json& args, AppHandle& app) {
  const Entry* entry = find_entry(name);
  // An unknown name is answered with a failure here, whereas dispatch_invoke returns false
  // instead.
  if (!entry) return fail(fmt::format("Command {} not found", name));
  return run_entry(*entry, args, app);
}

namespace {

// Calls that only read or write our own files and answer in milliseconds. Everything else may
// block for long (it runs programs, waits for the gateway, talks to the network or to an
// installer) and gets a thread of its own from the long-call pool, so it never holds up these.
constexpr std::array<std::string_view, 21> kShortCommands{
    "get_config", "save_config", "get_env_value", "save_env_value", "get_official_providers",
    "get_ai_providers", "save_provider", "delete_provider", "set_primary_model",
    "add_available_model", "remove_available_model", "get_ai_config", "get_channels_config",
    "save_channel_config", "clear_channel_config", "get_or_create_gateway_token",
    "get_dashboard_url", "get_service_status", "get_logs", "clear_service_logs",
    "stop_feishu_install"};

// The core size is hardware concurrency clamped to 2..8: 16 reported threads give 8, and a report
// of 0 gives 2.
WorkPool& short_pool() {
  // A few threads serve bursts of short calls; should they all block anyway (a slow disk), the
  // pool grows after a short stall instead of letting the polls wait.
  // Never destroyed: its threads outlive every static destructor.
  static WorkPool& pool = *new WorkPool(WorkPool::Options{
      .core = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8),
      .max_threads = 64,
      .grow_at_once = false,
      .stall = std::chrono::milliseconds(20),
      .keep_alive = std::chrono::seconds(30)});
  return pool;
}

// Unlike short_pool, it keeps no core threads, sets grow_at_once and caps at 256 threads. It is
// likewise never destroyed.
WorkPool& long_pool() {
  static WorkPool& pool = *new WorkPool(WorkPool::Options{.core = 0,
                                         .max_threads = 256,
                                         .grow_at_once = true,
                                         .stall = std::chrono::milliseconds(20),
                                         .keep_alive = std::chrono::seconds(30)});
  return pool;
}

}  // namespace

bool is_short_command(std::string_view name) {
  // An exact name match. A name missing from kShortCommands, or spelled differently from
  // kCommands, runs on the long pool.
  return std::find(kShortCommands.begin(), kShortCommands.end(), name) != kShortCommands.end();
}

bool dispatch_invoke(std::string_view name, json args, std::shared_ptr<AppHandle> app, Reply reply) {
  const Entry* entry = find_entry(name);
  // For an unknown name, false is returned and reply is left untouched. For a known name, true is
  // returned and the answer goes through reply.
  if (!entry) return false;
  // Arguments, app and reply share one heap tuple, so the task captures a single shared pointer
  // and keeps the app alive until the call finishes.
  auto call = std::make_shared<std::tuple<json, std::shared_ptr<AppHandle>, Reply>>(
      std::move(args), std::move(app), std::move(reply));
  try {
    (is_short_command(entry->name) ? short_pool() : long_pool()).submit([entry, call] {
      auto& [call_args, call_app, call_reply] = *call;
      CommandResult result = run_entry(*entry, call_args, *call_app);
      try {
        // A throwing reply is swallowed so it never escapes into the pool's thread.
        call_reply(std::move(result));
      } catch (...) {
        // The page may be gone; nothing to tell.
      }
    });
  } catch (const std::system_error& e) {
    // A system_error from submit, such as a thread that could not be started, is answered at once
    // on the caller's thread.
    std::get<2>(*call)(fail(fmt::format("命令 {} 无法启动: {}", entry->name, e.what())));
  }
  return true;
}

}  // namespace vh
