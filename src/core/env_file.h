#pragma once
// Shell-style environment files (`export KEY="VALUE"` lines). Every reader of such a file goes
// through this one reading, which follows what a shell that sources the file would see: a line
// defines a variable with or without `export`, indented or not, and the last definition counts.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vh::env_file {

// Lines split at each line feed; a carriage return right before a line feed belongs to the
// separator, a final line feed starts no further line, and an empty text has no lines. Bytes
// pass through as they are (lines that are not UTF-8 included).
std::vector<std::string_view> split_lines(std::string_view text);

// A shell variable name: a letter or "_", then letters, digits and "_".
bool is_name(std::string_view s);

struct Definition {
  std::string_view name;
  std::string_view value;
};

// What one line defines: `[export ]NAME=VALUE` with blanks (spaces, tabs) allowed around the
// line and after `export`, NAME a shell name right before the first "=". The value is the rest
// of the line with one matching pair of surrounding quotes removed ('x' and "x" give x; a
// lone quote at one end stays). Nothing for a line that is not valid UTF-8, blank, a comment
// or any other shape.
std::optional<Definition> parse_line(std::string_view line);

// The value of the last definition of `name` in the text, or nothing.
std::optional<std::string> lookup(std::string_view text, std::string_view name);

// Every variable the text defines, each with the value of its last definition.
std::unordered_map<std::string, std::string> definitions(std::string_view text);

}  // namespace vh::env_file
