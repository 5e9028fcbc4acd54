#pragma once
// Pieces shared by the config_*.cpp files; not for other modules.
#include <spdlog/spdlog.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "commands/config.h"
#include "core/log.h"

namespace vh::config::detail {

inline spdlog::logger& log() { return vh::logger("veltrane_helper::commands::config"); }

// How the argument reader names a value it did not expect ("integer `5`", "string \"x\"").
std::string unexpected_text(const nlohmann::json& v);
// "invalid type: {}, expected {}".
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// The value at a path of object members, or nullptr when a step is missing or not an object.
const Document* find_path(const Document& doc, std::initializer_list<std::string_view> keys);
Document* find_path(Document& doc, std::initializer_list<std::string_view> keys);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 character.
std::string_view utf8_prefix(std::string_view s, size_t max_bytes);
// The longest suffix of at most `max_bytes` bytes that starts on a character boundary.
std::string_view utf8_suffix(std::string_view s, size_t max_bytes);

}  // namespace vh::config::detail
