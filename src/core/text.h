#pragma once
// Text helpers shared by every module: lossy UTF-8, trimming, and the notations used in log lines.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vh {

// Bytes that are not valid UTF-8 become U+FFFD, one per maximal invalid subsequence.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The length of `bytes` without a UTF-8 sequence cut off at its end (for cutting text by size).
size_t utf8_clean_length(std::string_view bytes);

// Unicode White_Space at both ends (ASCII whitespace plus the usual non-ASCII spaces).
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string> split_lines(std::string_view s);  // on \n, a trailing \r dropped

// ["a", "b"] with each item quoted and escaped the way a debug print would.
std::string list_notation(const std::vector<std::string>& items);
// "Some(1)" or "None".
std::string optional_notation(std::optional<int> value);
// A text in double quotes with \" \\ \n \r \t and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace vh
