#pragma once
// Environment files of many shapes and the values a save accepts, shared by the tests of the
// env-file editor and reader and of the gateway's loader: after a save, every reader must give
// exactly the saved value, every other line must stay as it was, and bash sourcing the file must
// see the same variables as our readers. Each shape closes every quote it opens, so shapes can be
// put one after another into one file, except those that name the lines whose quote never closes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env_file.h"

namespace vh::test {

struct EnvShape {
  const char* name;
  std::optional<std::string> before;  // "$K" stands for the key; nothing: no file
  std::string after;                  // the file after the save; "{LINE}" is the saved line
  // Lines (1-based) whose quote never closes. The shape is no valid shell then, and a save may
  // instead be refused, naming one of them, when the saved line would close that quote.
  std::vector<int> open_quote_lines = {};
};

inline const std::vector<EnvShape>& env_shapes() {
  static const std::vector<EnvShape> shapes = {
      {"no_file", std::nullopt, "{LINE}"},
      {"empty", "", "{LINE}"},
      {"indented_export", "  export $K=\"sk-old\"", "{LINE}"},
      {"export_then_plain", "export $K=\"sk-old\"\n$K=sk-old", "{LINE}"},
      {"two_exports", "export $K=\"sk-a\"\nexport $K=\"sk-b\"\n", "{LINE}"},
      {"non_utf8_comment", "# caf\xe9\nexport $K=\"sk-old\"", "# caf\xe9\n{LINE}"},
      {"crlf_tab_single_quotes", "# head\r\n\texport\t$K='sk-old'\r\nOTHER=1\r\n", "# head\n{LINE}\nOTHER=1"},
      {"among_other_lines", "A=1\n  $K=old  \nB=\"2\"\nexport $K=x\n# $K=comment\nC=3\n",
       "A=1\n{LINE}\nB=\"2\"\n# $K=comment\nC=3"},
      {"only_look_alikes", "export $KX=\"1\"\nX$K=2\n#$K=3\n$K =4\nexport$K=5\n",
       "export $KX=\"1\"\nX$K=2\n#$K=3\n$K =4\nexport$K=5\n{LINE}"},
      {"non_utf8_definition", "export $K=\"\xff\"\n", "export $K=\"\xff\"\n{LINE}"},
      {"unmatched_quotes", "export $K='sk-old\nexport $K=sk-old'", "{LINE}"},
      // Comments after values, as the shell reads them; quotes inside a comment open nothing.
      {"comment_after_quoted", "export $K=\"sk-old\" # work account\nexport O1=\"alpha\" # it's\n",
       "{LINE}\nexport O1=\"alpha\" # it's"},
      {"comment_after_bare", "$K=sk-old   # don't\nO2=bravo\t# note\nO3=a#b\nO4=#x # y\nO5='c # d' #e\n",
       "{LINE}\nO2=bravo\t# note\nO3=a#b\nO4=#x # y\nO5='c # d' #e"},
      // Values going on over several lines: before, around and as the saved key's own.
      {"multi_line_before", "PEM=\"-----BEGIN-----\nexport $K=in # no\n-----END-----\"\nexport $K=\"sk-old\"\n",
       "PEM=\"-----BEGIN-----\nexport $K=in # no\n-----END-----\"\n{LINE}"},
      {"multi_line_after", "export $K=\"sk-old\"\nO6='one\n$K=inside\n\n' # pasted\nO7=2\n",
       "{LINE}\nO6='one\n$K=inside\n\n' # pasted\nO7=2"},
      {"multi_line_of_key", "O8=1\n  export $K=\"-----BEGIN-----\nold body\n-----END-----\"  # cert\nO9=\"2\"\n",
       "O8=1\n{LINE}\nO9=\"2\""},
      {"multi_line_crlf", "export $K='a\r\nb'\r\nO10=\"x\r\n\r\ny\"\r\n", "{LINE}\nO10=\"x\n\ny\""},
      // A backslash at the end of a line joins the next one, in a value and in a command alike;
      // so does a quote in a command.
      {"backslash_joins_lines", "O11=x\\\n$K=in # no\ntrue \\\n$K=arg\nexport $K=sk-\\\nold\nO12=1\n",
       "O11=x\\\n$K=in # no\ntrue \\\n$K=arg\n{LINE}\nO12=1"},
      {"quote_in_a_command", "true \"a\n$K=x\n\" # $K=y\n", "true \"a\n$K=x\n\" # $K=y\n{LINE}"},
      // The shell drops a backslash and its line feed as if they were never there: a "#" after
      // a blank before the backslash starts a comment, whose quotes open nothing.
      {"comment_after_a_join", "export $K=sk-old \\\n# don't forget to rotate\nexport O13=\"sk-v\"\n# that's it\n",
       "{LINE}\nexport O13=\"sk-v\"\n# that's it"},
      {"empty_value_joined_to_a_comment", "$K= \\\n#\n", "{LINE}"},
      {"comment_joined_in_a_command", "true \\\n# it's\nO14=1\n# that's\n", "true \\\n# it's\nO14=1\n# that's\n{LINE}"},
      // A word also starts after ; & | ( ) < >.
      {"comment_after_an_operator", "true;# don't\nO15=1\ntrue&&# that's\n", "true;# don't\nO15=1\ntrue&&# that's\n{LINE}"},
      // Quotes that never close (see open_quote_lines).
      {"lone_quote", "'", "'\n{LINE}", {1}},
      {"note_left_open", "export NOTE=\"remember\nexport $K=\"sk-old\"\n", "export NOTE=\"remember\n{LINE}", {1}},
      {"apostrophe_in_a_bare_value", "export NAME=O'Brien\nexport $K=sk-old\nO17=2\n",
       "export NAME=O'Brien\n{LINE}\nO17=2", {1}},
      // A quote that runs to the end of the file from one line may still close from another.
      {"quote_kinds_crossing", "\"\n'\n$K=1\n'\n\"'", "\"\n'\n$K=1\n'\n\"'\n{LINE}", {1, 5}},
  };
  return shapes;
}

// Values save_env_value accepts (it refuses " \ $ ` CR LF NUL), quotes at one end included.
inline const std::vector<std::string>& accepted_env_values() {
  static const std::vector<std::string> values = {
      "sk-new", "abc'", "'abc", "'abc'", "'", "", "  padded value ", "a=b #c", "中文 é", "\ttab", "export K=x",
      "x #y", "a#b", "it's", "' #", "sk-new #2",
  };
  return values;
}

// The lines of a text as the env-file reader splits them.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (auto l : env_file::split_lines(text)) lines.emplace_back(l);
  return lines;
}

// `text` with every "$K" replaced by `key`.
inline std::string with_key(std::string text, const std::string& key) {
  for (size_t at = text.find("$K"); at != std::string::npos; at = text.find("$K", at + key.size()))
    text.replace(at, 2, key);
  return text;
}

// The file a shape should hold after `key` was saved with `value`.
inline std::string env_after(const EnvShape& shape, const std::string& key, const std::string& value) {
  std::string text = with_key(shape.after, key);
  std::string line = "export " + key + "=\"" + value + "\"";
  text.replace(text.find("{LINE}"), 6, line);
  return text;
}

}  // namespace vh::test
