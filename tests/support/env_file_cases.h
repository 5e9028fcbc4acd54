#pragma once
// Environment files of many shapes and the values a save accepts, shared by the tests of the
// env-file editor and reader and of the gateway's loader: after a save, every reader must give
// exactly the saved value and every other line must stay as it was.
#include <optional>
#include <string>
#include <vector>

namespace vh::test {

struct EnvShape {
  const char* name;
  std::optional<std::string> before;  // "$K" stands for the key; nothing: no file
  std::string after;                  // the file after the save; "{LINE}" is the saved line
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
  };
  return shapes;
}

// Values save_env_value accepts (it refuses " \ $ ` CR LF NUL), quotes at one end included.
inline const std::vector<std::string>& accepted_env_values() {
  static const std::vector<std::string> values = {
      "sk-new", "abc'", "'abc", "'abc'", "'", "", "  padded value ", "a=b #c", "中文 é", "\ttab", "export K=x",
  };
  return values;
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
