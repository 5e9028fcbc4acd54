// Argument readers of the configuration commands, the environment file and its two commands.
#include "commands/config.h"

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "commands/config_internal.h"
#include "core/env_file.h"
#include "core/fs.h"
#include "core/text.h"
#include "utils/sandbox.h"

namespace vh::config {

using detail::invalid_type;
using detail::log;

// ---- argument readers ----------------------------------------------------------------------

namespace {

using nlohmann::json;

// Reader errors travel as exceptions inside this file only; the readers return them as values.
struct ReadError {
  std::string text;
};

[[noreturn]] void bad(std::string text) { throw ReadError{std::move(text)}; }

std::string read_string(const json& v) {
  if (!v.is_string()) bad(invalid_type(v, "a string"));
  return v.get<std::string>();
}

bool read_bool(const json& v) {
  if (!v.is_boolean()) bad(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

uint32_t read_u32(const json& v) {
  constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) bad(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max) bad(fmt::format("invalid value: integer `{}`, expected u32", n));
    return static_cast<uint32_t>(n);
  }
  bad(invalid_type(v, "u32"));
}

double read_f64(const json& v) {
  if (!v.is_number()) bad(invalid_type(v, "f64"));
  return v.get<double>();
}

std::vector<std::string> read_strings(const json& v) {
  if (!v.is_array()) bad(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(read_string(item));
  return out;
}

// A record given as an array: element `index` or nothing when the array is shorter.
const json* element(const json& array, size_t index) {
  return index < array.size() ? &array[index] : nullptr;
}

[[noreturn]] void too_short(size_t length, std::string_view record) {
  bad(fmt::format("invalid length {}, expected {}", length, record));
}

void check_not_longer(const json& array, size_t fields) {
  if (array.size() > fields)
    bad(fmt::format("invalid length {}, expected fewer elements in array", array.size()));
}

ModelCostConfig read_cost(const json& v) {
  ModelCostConfig cost;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "input") cost.input = read_f64(*it);
      else if (k == "output") cost.output = read_f64(*it);
      else if (k == "cacheRead") cost.cache_read = read_f64(*it);
      else if (k == "cacheWrite") cost.cache_write = read_f64(*it);
    }
    return cost;
  }
  if (v.is_array()) {
    const char* what = "struct ModelCostConfig with 4 elements";
    double* fields[] = {&cost.input, &cost.output, &cost.cache_read, &cost.cache_write};
    for (size_t i = 0; i < 4; ++i) {
      const json* e = element(v, i);
      if (!e) too_short(i, what);
      *fields[i] = read_f64(*e);
    }
    check_not_longer(v, 4);
    return cost;
  }
  bad(invalid_type(v, "struct ModelCostConfig"));
}

std::optional<uint32_t> optional_u32(const json& v) {
  if (v.is_null()) return std::nullopt;
  return read_u32(v);
}

ModelConfig read_model(const json& v) {
  ModelConfig m;
  if (v.is_object()) {
    bool has_id = false, has_name = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      const json& x = *it;
      if (k == "id") {
        m.id = read_string(x);
        has_id = true;
      } else if (k == "name") {
        m.name = read_string(x);
        has_name = true;
      } else if (k == "api") {
        if (!x.is_null()) m.api = read_string(x);
      } else if (k == "input") {
        m.input = read_strings(x);
      } else if (k == "contextWindow") {
        m.context_window = optional_u32(x);
      } else if (k == "maxTokens") {
        m.max_tokens = optional_u32(x);
      } else if (k == "reasoning") {
        if (!x.is_null()) m.reasoning = read_bool(x);
      } else if (k == "cost") {
        if (!x.is_null()) m.cost = read_cost(x);
      }
    }
    if (!has_id) bad("missing field `id`");
    if (!has_name) bad("missing field `name`");
    return m;
  }
  if (v.is_array()) {
    const char* what = "struct ModelConfig with 8 elements";
    auto need = [&](size_t i) -> const json& {
      const json* e = element(v, i);
      if (!e) too_short(i, what);
      return *e;
    };
    m.id = read_string(need(0));
    m.name = read_string(need(1));
    if (const json& x = need(2); !x.is_null()) m.api = read_string(x);
    if (const json* x = element(v, 3)) m.input = read_strings(*x);  // has a default
    m.context_window = optional_u32(need(4));
    m.max_tokens = optional_u32(need(5));
    if (const json& x = need(6); !x.is_null()) m.reasoning = read_bool(x);
    if (const json& x = need(7); !x.is_null()) m.cost = read_cost(x);
    check_not_longer(v, 8);
    return m;
  }
  bad(invalid_type(v, "struct ModelConfig"));
}

ChannelConfig read_channel(const json& v) {
  ChannelConfig c;
  auto read_map = [](const json& x) {
    if (!x.is_object()) bad(invalid_type(x, "a map"));
    return x;
  };
  if (v.is_object()) {
    bool has[4] = {false, false, false, false};
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "id") {
        c.id = read_string(*it);
        has[0] = true;
      } else if (k == "channel_type") {
        c.channel_type = read_string(*it);
        has[1] = true;
      } else if (k == "enabled") {
        c.enabled = read_bool(*it);
        has[2] = true;
      } else if (k == "config") {
        c.config = read_map(*it);
        has[3] = true;
      }
    }
    const char* names[] = {"id", "channel_type", "enabled", "config"};
    for (int i = 0; i < 4; ++i)
      if (!has[i]) bad(fmt::format("missing field `{}`", names[i]));
    return c;
  }
  if (v.is_array()) {
    const char* what = "struct ChannelConfig with 4 elements";
    auto need = [&](size_t i) -> const json& {
      const json* e = element(v, i);
      if (!e) too_short(i, what);
      return *e;
    };
    c.id = read_string(need(0));
    c.channel_type = read_string(need(1));
    c.enabled = read_bool(need(2));
    c.config = read_map(need(3));
    check_not_longer(v, 4);
    return c;
  }
  bad(invalid_type(v, "struct ChannelConfig"));
}

}  // namespace

Result<std::vector<ModelConfig>> parse_model_configs(const nlohmann::json& value) {
  try {
    if (!value.is_array()) bad(invalid_type(value, "a sequence"));
    std::vector<ModelConfig> models;
    for (const auto& item : value) models.push_back(read_model(item));
    return models;
  } catch (const ReadError& e) {
    return fail(e.text);
  }
}

Result<ChannelConfig> parse_channel_config(const nlohmann::json& value) {
  try {
    return read_channel(value);
  } catch (const ReadError& e) {
    return fail(e.text);
  }
}

// ---- environment file ----------------------------------------------------------------------

namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

Result<void> check_env_entry(const std::string& key, const std::string& value) {
  if (!env_file::is_name(key))
    return fail(fmt::format("环境变量名 {} 无效：只能由字母、数字和下划线组成，且不能以数字开头", vh::quoted(key)));
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`' || c == '\r' || c == '\n' || c == '\0')
      return fail(fmt::format(
          "环境变量 {} 的值包含不允许的字符（双引号、反斜杠、$、反引号、回车、换行或空字符）", key));
  }
  // Readers skip lines that are not UTF-8, so such a value would be saved and never read back.
  if (!is_valid_utf8(value)) return fail(fmt::format("环境变量 {} 的值不是有效的 UTF-8 文本", key));
  return {};
}

// Upper case by the full Unicode mapping, as far as it can give a usable key: ASCII letters,
// and the few letters whose capitals are plain ASCII (ß -> SS, the ﬁ ligatures, dotless ı,
// long ſ). Other characters stay as they are; the key check refuses them either way.
std::string key_upper(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kSpecial[] = {
      {"\u00DF", "SS"}, {"\u0131", "I"},  {"\u017F", "S"},   {"\uFB00", "FF"}, {"\uFB01", "FI"},
      {"\uFB02", "FL"}, {"\uFB03", "FFI"}, {"\uFB04", "FFL"}, {"\uFB05", "ST"}, {"\uFB06", "ST"}};
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
      ++i;
      continue;
    }
    bool mapped = false;
    for (const auto& [from, to] : kSpecial) {
      if (s.substr(i).starts_with(from)) {
        out += to;
        i += from.size();
        mapped = true;
        break;
      }
    }
    if (!mapped) out += s[i++];
  }
  return out;
}

}  // namespace

std::string channel_test_key(std::string_view channel_id, std::string_view field) {
  return fmt::format("VELTRANE_{}_{}", key_upper(channel_id), key_upper(field));
}

Result<void> write_env_value(const std::string& path, const std::string& key, const std::string& value) {
  if (auto r = check_env_entry(key, value); !r) return r;
  auto lock = lock_for_edit(env_mutex(), lock_file_path_for(path));
  if (!lock) return fail(fmt::format("锁定环境文件失败: {}", lock.error()));
  std::string text;
  if (auto bytes = vh::read_file(path)) {
    text = std::move(*bytes);
  } else if (bytes.error() != os_error_text(ENOENT)) {
    return fail(bytes.error());  // never overwrite a file we could not read
  }
  // The saved line takes the place of the key's first definition, all of its lines, and the
  // later ones go, so the saved value is the one every reader (and a shell sourcing the file)
  // ends up with. Every other line stays byte for byte.
  auto edit = env_file::with_definition(text, key, fmt::format("export {}=\"{}\"", key, value));
  // A quote left open earlier in the file can close on the saved line and take it along (or
  // the lines after a removed definition): read the new text back before it replaces the file.
  auto before = env_file::definitions(text);
  auto after = env_file::definitions(edit.text);
  before.insert_or_assign(key, value);
  if (after != before) {
    if (edit.open_quote_line)
      return fail(fmt::format("环境变量 {} 保存后将无法被正确读取：环境文件第 {} 行的引号没有闭合。文件未修改，请先修正该行",
                              key, edit.open_quote_line));
    return fail(fmt::format("环境变量 {} 保存后将无法被正确读取。文件未修改", key));
  }
  return write_file_with_parents(path, edit.text, 0600);
}

std::optional<std::string> read_env_value(const std::string& path, const std::string& key) {
  auto bytes = vh::read_file(path);
  if (!bytes) return std::nullopt;
  return env_file::lookup(*bytes, key);
}

CommandResult save_env_value(const std::string& key, const std::string& value) {
  log().info("[保存环境变量] 保存环境变量: {}", key);
  std::string path = sandbox::get_env_file_path();
  log().debug("[保存环境变量] 环境文件路径: {}", path);
  auto r = write_env_value(path, key, value);
  if (!r) {
    log().error("[保存环境变量] ✗ 保存失败: {}", r.error());
    return fail(fmt::format("保存环境变量失败: {}", r.error()));
  }
  log().info("[保存环境变量] ✓ 环境变量 {} 保存成功", key);
  return Value("环境变量已保存");
}

CommandResult get_env_value(const std::string& key) {
  log().info("[获取环境变量] 读取环境变量: {}", key);
  auto value = read_env_value(sandbox::get_env_file_path(), key);
  if (!value) {
    log().debug("[获取环境变量] {} 不存在", key);
    return Value(nullptr);
  }
  // Values may be secrets: never logged, whatever their length.
  log().debug("[获取环境变量] {}={} (已脱敏)", key, "***");
  return Value(*value);
}

}  // namespace vh::config
