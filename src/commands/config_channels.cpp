// Messaging channels under channels.<id>, their test targets in the environment file, and the
// gateway token with the dashboard address.
#include <sys/random.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/config_internal.h"
#include "core/fs.h"
#include "utils/endpoints.h"
#include "utils/sandbox.h"

namespace vh::config {

using detail::find_path;
using detail::log;

namespace {

// One row of the fixed channel list. test_fields are the config members that live in the
// environment file rather than in veltrane.json, stored under channel_test_key(id, field).
struct ChannelRow {
  std::string_view id;
  std::string_view channel_type;
  std::vector<std::string_view> test_fields;
};

// Built once on first call. Its order is the order of the records get_channels_config returns, and
// only these nine ids are reported, whatever other entries channels holds.
const std::array<ChannelRow, 9>& channel_table() {
  static const std::array<ChannelRow, 9> table{{
      {"telegram", "telegram", {"userId"}},
      {"discord", "discord", {"testChannelId"}},
      {"slack", "slack", {"testChannelId"}},
      {"veltrane-lark", "feishu", {}},
      {"qqbot", "qqbot", {}},
      {"whatsapp", "whatsapp", {}},
      {"imessage", "imessage", {}},
      {"wecom", "wecom", {}},
      {"ddingtalk", "ddingtalk", {}},
  }};
  return table;
}

// Every channel's save diverts members with these names to the environment file.
// get_channels_config reads back only the fields its row lists.
constexpr std::array<std::string_view, 3> kChannelTestFields{"userId", "testChatId", "testChannelId"};

bool is_test_field(std::string_view name) {
  for (auto f : kChannelTestFields)
    if (f == name) return true;
  return false;
}

}  // namespace

// Gives one record per table row, present in the file or not, each with id, channel_type, enabled
// and config.
CommandResult get_channels_config() {
  log().info("[渠道配置] 获取渠道配置列表...");
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  Document channels = Document::object();
  // A copy, so the lambda below can search it. A channels value that is not an object is treated
  // as having no entries.
  if (const Document* c = find_path(*doc, {"channels"})) channels = *c;
  std::string env_path = sandbox::get_env_file_path();
  log().debug("[渠道配置] 环境文件路径: {}", env_path);

  Value out = Value::array();
  for (const auto& row : channel_table()) {
    const Document* entry = nullptr;
    if (channels.is_object()) {
      auto find = [&](std::string_view key) -> const Document* {
        auto it = channels.find(key);
        return it == channels.end() ? nullptr : &*it;
      };
      // Feishu's settings may also sit under its type name, which wins when present.
      if (row.id == "veltrane-lark" && find("feishu"))
        entry = find("feishu");
      else
        entry = find(row.id);
    }
    bool flag = false;
    Value config = Value::object();
    if (entry && entry->is_object()) {
      // Only a boolean true counts. A string "true" or a number leaves the flag off.
      if (auto e = entry->find("enabled"); e != entry->end()) flag = e->is_boolean() && e->get<bool>();
      config = to_value(*entry);  // one linear copy; inserting member by member is quadratic
      // enabled is reported at the record's top level, so it is taken out of config.
      config.erase("enabled");
    }
    for (auto field : row.test_fields) {
      // An environment value replaces a document member of the same name. A missing file or key
      // adds nothing.
      if (auto v = read_env_value(env_path, channel_test_key(row.id, field))) config[std::string(field)] = *v;
    }
    Value record = Value::object();
    record["id"] = row.id;
    record["channel_type"] = row.channel_type;
    // A channel with any settings counts as on. For example, {"enabled": false, "token": "x"}
    // gives config {"token": "x"} and enabled true. An absent entry with userId in the environment
    // file is also on.
    record["enabled"] = flag || !config.empty();
    record["config"] = std::move(config);
    out.push_back(std::move(record));
  }
  log().info("[渠道配置] ✓ 返回 {} 个渠道配置", out.size());
  for (const auto& r : out)
    log().debug("[渠道配置] - {}: enabled={}", r["id"].get<std::string>(), r["enabled"].get<bool>());
  return out;
}

// The config lock is held from the read to the write. write_env_value takes its own
// environment-file lock for each test field.
CommandResult save_channel_config(const ChannelConfig& channel) {
  log().info("[保存渠道配置] 保存渠道配置: {} ({})", channel.id, channel.channel_type);
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  std::string env_path = sandbox::get_env_file_path();
  log().debug("[保存渠道配置] 环境文件路径: {}", env_path);

  // Feishu's document entries are never written here, so their shape does not matter to it.
  const bool lark = channel.id == "veltrane-lark";
  Document* channels = nullptr;
  if (!lark) {
    // This runs before any environment write, so a channels value that is not an object fails the
    // command before anything is saved.
    auto ensured = ensure_object_path(*doc, {"channels"});
    if (!ensured) return fail(ensured.error());
    channels = *ensured;
  }

  // The entry is rebuilt from what was sent and replaces the stored one whole, so members not sent
  // are dropped. A member named enabled in the sent config replaces the true set here.
  Document object = Document::object();
  object["enabled"] = true;  // a saved channel is always switched on
  if (channel.config.is_object()) {
    for (auto it = channel.config.begin(); it != channel.config.end(); ++it) {
      // Test fields go only to the environment file, never into the document. Non-string values
      // are skipped.
      if (is_test_field(it.key())) {
        if (!it->is_string()) continue;
        std::string key = channel_test_key(channel.id, it.key());
        auto w = write_env_value(env_path, key, it->get<std::string>());
        // A refused value is worth a warning; other write failures are secondary and ignored.
        if (!w && w.error().starts_with("环境变量"))
          log().warn("[保存渠道配置] ⚠ 跳过测试字段 {}: {}", it.key(), w.error());
        continue;
      }
      object[it.key()] = it.value();
    }
  }

  // For this id the test fields above have already been written, but the document is neither
  // changed nor written.
  if (lark) {
    log().info("[保存渠道配置] 跳过 veltrane-lark 配置保存，由官方法工具处理");
    return Value("飞书配置由官方工具处理");
  }
  // wecom always gets bot.dm = {"policy": "open"}. A bot member that is not an object is replaced
  // by {"dm": …}.
  if (channel.id == "wecom") {
    Document dm = Document{{"policy", "open"}};
    auto bot = object.find("bot");
    if (bot != object.end() && bot->is_object())
      (*bot)["dm"] = std::move(dm);
    else
      object["bot"] = Document{{"dm", std::move(dm)}};
  }
  (*channels)[channel.id] = std::move(object);

  log().info("[保存渠道配置] 写入配置文件...");
  if (auto w = write_agent_config(*doc); !w) {
    log().error("[保存渠道配置] ✗ 保存失败: {}", w.error());
    return fail(w.error());
  }
  log().info("[保存渠道配置] ✓ {} 配置保存成功", channel.channel_type);
  return Value(fmt::format("{} 配置已保存", channel.channel_type));
}

// Removes only document entries. Test values in the environment file stay.
CommandResult clear_channel_config(const std::string& channel_id) {
  log().info("[清空渠道配置] 清空渠道配置: {}", channel_id);
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  if (Document* channels = find_path(*doc, {"channels"}); channels && channels->is_object()) {
    channels->erase(channel_id);
    // Matches the fallback in get_channels_config, which reads Feishu settings from either key.
    if (channel_id == "veltrane-lark") channels->erase("feishu");
    log().info("[清空渠道配置] 已从 channels 中删除相关节点: {}", channel_id);
  }
  // The file is rewritten even when nothing was erased, which also puts it in the writer's format.
  if (auto w = write_agent_config(*doc); !w) {
    log().error("[清空渠道配置] ✗ 清空失败: {}", w.error());
    return fail(w.error());
  }
  log().info("[清空渠道配置] ✓ {} 配置已清空", channel_id);
  return Value(fmt::format("{} 配置已清空", channel_id));
}

// ---- gateway token -------------------------------------------------------------------------

namespace {

// 48 lower-case hex digits from the system's random source.
Result<std::string> generate_gateway_token() {
  // 24 bytes give 48 hex digits.
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop keeps filling from `got`. An
    // interrupted call (EINTR) is retried, and any other error fails.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("生成 Gateway Token 失败: {}", os_error_text(errno)));
    }
    got += static_cast<size_t>(n);
  }
  std::string token;
  // Two lower-case digits per byte, e.g. 0x0a gives "0a".
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// Runs under the config lock, so two concurrent callers cannot each create and save a different
// token. A token that is missing, empty or not a string is replaced.
Result<std::string> gateway_token() {
  log().info("[Gateway Token] 获取或创建 Gateway Token...");
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  if (const Document* t = find_path(*doc, {"gateway", "auth", "token"}); t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
    log().info("[Gateway Token] ✓ 使用现有 Token");
    return t->get<std::string>();
  }
  auto token = generate_gateway_token();
  if (!token) return token;
  log().info("[Gateway Token] 生成新 Token: {}...", token->substr(0, 8));
  // The path is ensured only after a token exists. A non-object gateway or auth fails here, before
  // the document is touched.
  auto auth = ensure_object_path(*doc, {"gateway", "auth"});
  if (!auth) return fail(auth.error());
  (**auth)["token"] = *token;
  (**auth)["mode"] = "token";
  (*doc)["gateway"]["mode"] = "local";
  // When the write fails the new token is not returned, so callers only ever see a token that is
  // in the file.
  if (auto w = write_agent_config(*doc); !w) return fail(w.error());
  log().info("[Gateway Token] ✓ Token 已保存到配置");
  return token;
}

// Everything but the unreserved characters of RFC 3986 as %XX.
std::string percent_encode(std::string_view s) {
  // A hex token is all unreserved characters and comes out unchanged. Any other byte, e.g. "/",
  // becomes "%2F".
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~')
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

// Shares gateway_token with get_dashboard_url, so both return the same saved token.
CommandResult get_or_create_gateway_token() {
  auto token = gateway_token();
  if (!token) return fail(token.error());
  return Value(*token);
}

CommandResult get_dashboard_url() {
  log().info("[Dashboard URL] 获取 Dashboard URL...");
  auto token = gateway_token();
  if (!token) return fail(token.error());
  // GATEWAY_PORT comes from utils/endpoints.h.
  std::string base = fmt::format("http://localhost:{}?token=", GATEWAY_PORT);
  // The token is a secret: the log line shows the address with the token masked.
  log().info("[Dashboard URL] ✓ URL: {}***...", base);
  return Value(base + percent_encode(*token));
}

}  // namespace vh::config
