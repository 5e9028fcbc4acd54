#pragma once
// Shell-style environment files (`export KEY="VALUE"` lines). Every reader of such a file goes
// through this one reading, which follows what a shell that sources the file would see: a line
// defines a variable with or without `export`, indented or not, a quoted value may go on over
// several lines, a comment may follow the value, and the last definition counts.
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

// How the text reads, for every reader below. A definition is `[export ]NAME=VALUE` with
// blanks (spaces, tabs) allowed around it and after `export`, NAME a shell name right before the
// first "=". As in the shell, a quote still open at the end of a line goes on over the next
// lines (the value keeps their line feeds), a backslash at the end of a line outside single
// quotes joins the next line (both are dropped from the value and from the reading, as if they
// were never there; a backslash ending the file takes a final line feed along, and without one
// it stays a character), and outside quotes a "#" that starts a word (after a blank or one of
// ; & | ( ) < >) starts a comment, which ends the value together with the blanks before it.
// Lines that are no definition are read the same way, so the lines that a quote or a backslash
// there takes along are no definitions either. A quote that never closes before the end of the
// file takes nothing beyond its own line: a shell would refuse the file, and this way the lines
// after it keep their meaning and a save of that key mends it. The value then loses one matching
// pair of surrounding quotes ('x' and "x" give x; a lone quote at one end stays); backslashes and
// inner quotes stay as written. A definition that is not valid UTF-8 counts as no definition, as
// do blank lines, comments and every other shape.

// The value of the last definition of `name` in the text, or nothing.
std::optional<std::string> lookup(std::string_view text, std::string_view name);

// Every variable the text defines, each with the value of its last definition.
std::unordered_map<std::string, std::string> definitions(std::string_view text);

// A save of one variable: the text with `line` in place of the first definition of `name`
// (appended when there is none) and its later definitions removed; every other line kept byte for
// byte, lines joined by line feeds (after a line ending in a carriage return, by a carriage return
// and a line feed, so that it keeps it) with none after the last (unless the text ended in a
// backslash and a line feed). A line appended after a last line ending in a backslash is set
// apart from it by an empty line, or goes before the last piece when no line feed follows that
// backslash.
struct Edited {
  std::string text;
  // The first line (1-based, of the old text) whose quote never closed, and which in the new text
  // closes and takes the lines after it along (on the saved line, or once a removed definition no
  // longer stands in the way); 0 when there is none.
  size_t open_quote_line = 0;
};
Edited with_definition(std::string_view text, std::string_view name, std::string_view line);

}  // namespace vh::env_file
