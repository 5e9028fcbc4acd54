/*
 * Tests the text helpers in core/text. These cover lossy UTF-8 decoding and its validity check,
 * trimming of Unicode white space at either end, the bracketed list and Some/None notations, line
 * splitting and ASCII-only lowercasing. Each table-driven test runs every case under SCOPED_TRACE,
 * so a failure names the input.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace vh {
namespace {

// The UTF-8 encoding of the replacement character that lossy_utf8 puts in place of each invalid
// run.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Each maximal invalid subsequence becomes one R. A truncated but well-started sequence such as E2
// 82 counts as one run. Bytes that can never begin or continue a valid sequence, such as C0, FF,
// E0 80 or ED A0, give one R each.
TEST(LossyUtf8, OneReplacementPerMaximalInvalidSubsequence) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"valid text kept", "a中文😀z", "a中文😀z"},
      {"stray continuation byte", "a\x80z", "a" + R + "z"},
      {"bytes never valid", "\xC0\xAF\xFF", R + R + R},
      {"truncated four-byte sequence", "\xF0\x90\x80", R},
      {"truncated sequence before ASCII", "\xE2\x82" "A", R + "A"},
      {"overlong three-byte lead", "\xE0\x80\x80", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"invalid then valid", "\xE4\xB8" "\xE4\xB8\x80", R + "一"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lossy_utf8(c.in), c.out);
    // A string counts as valid exactly when the lossy conversion leaves it unchanged, so the same
    // table checks is_valid_utf8.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Trim, UnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    // For each input, the expected results of trim, trim_start and trim_end in that order.
    std::string in, both, start, end;
  } cases[] = {
      {" \t\n a b \r\n", "a b", "a b \r\n", " \t\n a b"},
      // U+3000, U+00A0, U+2003, U+0085 are white space; inner spaces stay.
      {"\xE3\x80\x80\xC2\xA0x\xE3\x80\x80y\xE2\x80\x83\xC2\x85", "x\xE3\x80\x80y",
       "x\xE3\x80\x80y\xE2\x80\x83\xC2\x85", "\xE3\x80\x80\xC2\xA0x\xE3\x80\x80y"},
      // Zero-width space (U+200B) and the ASCII separators 0x1C-0x1F are not white space.
      {"\xE2\x80\x8B" "a\x1F", "\xE2\x80\x8B" "a\x1F", "\xE2\x80\x8B" "a\x1F",
       "\xE2\x80\x8B" "a\x1F"},
      // A character ending in a byte that looks like part of a space is kept (U+0145, U+2085).
      {"\xC5\x85\xE2\x82\x85", "\xC5\x85\xE2\x82\x85", "\xC5\x85\xE2\x82\x85",
       "\xC5\x85\xE2\x82\x85"},
      {" \n\xE3\x80\x80 ", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
  }
}

TEST(Notation, ListsOptionalsAndLines) {
  // An empty list still prints its brackets.
  EXPECT_EQ(list_notation({}), "[]");
  EXPECT_EQ(list_notation({"plugins", "install", "/x/a b.tgz"}),
            "[\"plugins\", \"install\", \"/x/a b.tgz\"]");
  // Double quotes, backslashes, newlines and tabs are escaped inside the quoted items, while
  // non-ASCII text passes through unchanged.
  EXPECT_EQ(list_notation({"say \"hi\"\\", "a\nb\t", "回复 OK"}),
            "[\"say \\\"hi\\\"\\\\\", \"a\\nb\\t\", \"回复 OK\"]");
  EXPECT_EQ(optional_notation(1), "Some(1)");
  EXPECT_EQ(optional_notation(-2), "Some(-2)");
  EXPECT_EQ(optional_notation(std::nullopt), "None");
  // A CR LF pair counts as one break, and an empty line in the middle is kept as an empty element.
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // A final newline does not produce a trailing empty element.
  EXPECT_EQ(split_lines("a\n"), (std::vector<std::string>{"a"}));
  // Only ASCII letters are lowered, and multibyte characters pass through byte for byte.
  EXPECT_EQ(to_lower_ascii("WhatsApp 中"), "whatsapp 中");
}

}  // namespace
}  // namespace vh
