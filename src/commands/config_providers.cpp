// Providers and models under models.providers and agents.defaults, and the AI overview.
#include <time.h>

#include <fmt/format.h>

#include "commands/config.h"
#include "commands/config_internal.h"
#include "core/text.h"
#include "utils/sandbox.h"

namespace vh::config {

using detail::find_path;
using detail::log;

namespace {

// Current UTC time, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::gmtime_r(&ts.tv_sec, &tm);
  // gmtime_r breaks the whole seconds into UTC calendar fields. The format below yields 19
  // characters for a four-digit year, so the 32-byte buffer has room to spare.
  char base[32];
  ::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  // Uses the shortest fraction of 3, 6 or 9 digits that shows the nanoseconds exactly. For
  // example, 250000000 ns is divisible by 1000000, giving ".250". 123456000 ns gives ".123456",
  // and 5 ns gives ".000000005". A zero count gets no fraction and no dot.
  long ns = ts.tv_nsec;
  std::string fraction;
  if (ns == 0)
    fraction = "";
  else if (ns % 1000000 == 0)
    fraction = fmt::format(".{:03}", ns / 1000000);
  else if (ns % 1000 == 0)
    fraction = fmt::format(".{:06}", ns / 1000);
  else
    fraction = fmt::format(".{:09}", ns);
  return fmt::format("{}{}+00:00", base, fraction);
}

// Builds one model object for models.providers.<name>.models. The model's own api wins over the
// provider-wide api_type, and an empty input list is written as ["text"].
Document model_entry(const ModelConfig& m, const std::string& api_type) {
  Document e = Document::object();
  e["id"] = m.id;
  e["name"] = m.name;
  e["api"] = m.api ? *m.api : api_type;
  e["input"] = m.input.empty() ? Document::array({"text"}) : Document(m.input);
  // contextWindow, maxTokens and reasoning are written only when set, so absent values leave no
  // key at all.
  if (m.context_window) e["contextWindow"] = static_cast<uint64_t>(*m.context_window);
  if (m.max_tokens) e["maxTokens"] = static_cast<uint64_t>(*m.max_tokens);
  if (m.reasoning) e["reasoning"] = *m.reasoning;
  // The cost object is always present. Without a cost, all four fields are written as unsigned 0.
  Document cost = Document::object();
  if (m.cost) {
    cost["input"] = m.cost->input;
    cost["output"] = m.cost->output;
    cost["cacheRead"] = m.cost->cache_read;
    cost["cacheWrite"] = m.cost->cache_write;
  } else {
    for (const char* k : {"input", "output", "cacheRead", "cacheWrite"}) cost[k] = 0u;
  }
  e["cost"] = std::move(cost);
  return e;
}

// The primary model: a string, or the string member `primary` of an object.
std::optional<std::string> primary_model_of(const Document& doc) {
  // A missing step gives nullptr here. A model value that is a number, an array, or an object
  // without a string primary falls through to nullopt below.
  const Document* v = find_path(doc, {"agents", "defaults", "model"});
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_object()) {
    auto it = v->find("primary");
    if (it != v->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Only feeds log lines: a value becomes Some(<quoted text>) and an absent one becomes None.
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", vh::quoted(*v)) : std::string("None");
}

// Shows the first and last four bytes of a key longer than eight bytes; never splits a
// character, so a multi-byte key may show fewer bytes.
std::string mask_api_key(const std::string& key) {
  // Keys of eight bytes or fewer are fully hidden. A 12-byte ASCII key "abcdefghijkl" shows as
  // "abcd...ijkl".
  if (key.size() <= 8) return "****";
  return fmt::format("{}...{}", detail::utf8_prefix(key, 4), detail::utf8_suffix(key, 4));
}

// Returns a member only if it is an integer in 0..4294967295. The unsigned check comes first, then
// signed integers are range-checked, so -1 and 5000000000 both give nullopt.
std::optional<uint32_t> u32_member(const Document& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFull) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= 0xFFFFFFFFll)
    return static_cast<uint32_t>(it->get<int64_t>());
  return std::nullopt;  // a fraction, a negative number, anything larger or another type
}

// An absent value becomes JSON null in the overview output.
Value opt_value(const std::optional<uint32_t>& v) { return v ? Value(*v) : Value(nullptr); }

}  // namespace

// Runs lock, read, edit, write in that order, holding the lock across the whole read-modify-write.
// Any failing step returns its error before the file is written.
CommandResult save_provider(const std::string& provider_name, const std::string& base_url,
                            const std::optional<std::string>& api_key, const std::string& api_type,
                            const std::vector<ModelConfig>& models) {
  log().info("[保存 Provider] 保存 Provider: {} ({} 个模型)", provider_name, models.size());
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());

  auto providers = ensure_object_path(*doc, {"models", "providers"});
  if (!providers) return fail(providers.error());
  auto available = ensure_object_path(*doc, {"agents", "defaults", "models"});
  if (!available) return fail(available.error());
  // Map nodes do not move when members are added elsewhere, so both pointers stay valid.

  Document entry = Document::object();
  entry["baseUrl"] = base_url;
  Document list = Document::array();
  for (const auto& m : models) list.push_back(model_entry(m, api_type));
  entry["models"] = std::move(list);

  // An empty key counts as no key. The stored key is carried over only when the old entry is an
  // object with a string apiKey; otherwise the new entry has no apiKey.
  if (api_key && !api_key->empty()) {
    entry["apiKey"] = *api_key;
    log().info("[保存 Provider] 使用新的 API Key");
  } else {
    auto old = (*providers)->find(provider_name);
    if (old != (*providers)->end() && old->is_object()) {
      auto key = old->find("apiKey");
      if (key != old->end() && key->is_string()) {
        entry["apiKey"] = *key;
        log().info("[保存 Provider] 保留原有的 API Key");
      }
    }
  }

  (**providers)[provider_name] = std::move(entry);
  // Each model is registered as "<provider>/<id>" with an empty object, resetting any settings
  // that key had. Keys for models no longer in the list are left in place.
  for (const auto& m : models) (**available)[fmt::format("{}/{}", provider_name, m.id)] = Document::object();

  // Only this command stamps meta.lastTouchedAt.
  auto meta = ensure_object_path(*doc, {"meta"});
  if (!meta) return fail(meta.error());
  (**meta)["lastTouchedAt"] = rfc3339_now();

  if (auto w = write_agent_config(*doc); !w) return fail(w.error());
  log().info("[保存 Provider] ✓ Provider {} 保存成功", provider_name);
  return Value(fmt::format("Provider {} 已保存", provider_name));
}

// A provider that does not exist is not an error: nothing is erased, and the file is still
// written.
CommandResult delete_provider(const std::string& provider_name) {
  log().info("[删除 Provider] 删除 Provider: {}", provider_name);
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());

  if (Document* providers = find_path(*doc, {"models", "providers"}); providers && providers->is_object())
    providers->erase(provider_name);

  // The trailing slash keeps deleting "open" from touching keys such as "openai/x".
  std::string prefix = provider_name + "/";
  if (Document* available = find_path(*doc, {"agents", "defaults", "models"}); available && available->is_object()) {
    // Keys are collected first and erased afterwards, since erasing during the walk would break
    // the iterator.
    std::vector<std::string> doomed;
    for (auto it = available->begin(); it != available->end(); ++it)
      if (it.key().starts_with(prefix)) doomed.push_back(it.key());
    for (const auto& k : doomed) available->erase(k);
  }

  // Works for both the string and the object form of the primary model. The whole model member is
  // erased, including any other members of the object form.
  auto primary = primary_model_of(*doc);
  if (primary && primary->starts_with(prefix)) {
    if (Document* defaults = find_path(*doc, {"agents", "defaults"}); defaults && defaults->is_object())
      defaults->erase("model");
  }

  if (auto w = write_agent_config(*doc); !w) return fail(w.error());
  log().info("[删除 Provider] ✓ Provider {} 已删除", provider_name);
  return Value(fmt::format("Provider {} 已删除", provider_name));
}

// Writes a plain string, which replaces an object form. The id is not checked against the
// providers or the available list.
CommandResult set_primary_model(const std::string& model_id) {
  log().info("[设置主模型] 设置主模型: {}", model_id);
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  auto defaults = ensure_object_path(*doc, {"agents", "defaults"});
  if (!defaults) return fail(defaults.error());
  (**defaults)["model"] = model_id;
  if (auto w = write_agent_config(*doc); !w) return fail(w.error());
  log().info("[设置主模型] ✓ 主模型已设置为: {}", model_id);
  return Value(fmt::format("主模型已设置为 {}", model_id));
}

// Adding an id that is already present resets its entry to an empty object.
CommandResult add_available_model(const std::string& model_id) {
  log().info("[添加模型] 添加模型到可用列表: {}", model_id);
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  auto available = ensure_object_path(*doc, {"agents", "defaults", "models"});
  if (!available) return fail(available.error());
  (**available)[model_id] = Document::object();
  if (auto w = write_agent_config(*doc); !w) return fail(w.error());
  log().info("[添加模型] ✓ 模型 {} 已添加", model_id);
  return Value(fmt::format("模型 {} 已添加", model_id));
}

// The primary model is left as it is, even if it is the id being removed.
CommandResult remove_available_model(const std::string& model_id) {
  log().info("[移除模型] 从可用列表移除模型: {}", model_id);
  auto lock = lock_agent_config();
  if (!lock) return fail(lock.error());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  if (Document* available = find_path(*doc, {"agents", "defaults", "models"}); available && available->is_object())
    available->erase(model_id);
  if (auto w = write_agent_config(*doc); !w) return fail(w.error());
  log().info("[移除模型] ✓ 模型 {} 已移除", model_id);
  return Value(fmt::format("模型 {} 已移除", model_id));
}

// Read-only, so no lock is taken. Malformed parts of the file are skipped or reported as null
// rather than failing the call.
CommandResult get_ai_config() {
  log().info("[AI 配置] 获取 AI 配置概览...");
  log().info("[AI 配置] 配置文件路径: {}", sandbox::get_config_file_path());
  auto doc = read_agent_config();
  if (!doc) return fail(doc.error());
  // The should_log check avoids building the redacted copy when debug logging is off.
  if (log().should_log(spdlog::level::debug)) log().debug("[AI 配置] 配置内容: {}", redacted_for_log(*doc));

  auto primary = primary_model_of(*doc);
  log().info("[AI 配置] 主模型: {}", optional_text(primary));

  Value available = Value::array();
  if (const Document* models = find_path(*doc, {"agents", "defaults", "models"}); models && models->is_object())
    for (auto it = models->begin(); it != models->end(); ++it) available.push_back(it.key());
  log().info("[AI 配置] 可用模型数: {}", available.size());

  const Document* providers = find_path(*doc, {"models", "providers"});
  log().info("[AI 配置] providers 节点存在: {}", providers != nullptr);

  Value configured = Value::array();
  if (providers && providers->is_object()) {
    log().info("[AI 配置] 找到 {} 个 Provider", providers->size());
    for (auto it = providers->begin(); it != providers->end(); ++it) {
      const std::string& name = it.key();
      const Document& entry = it.value();
      log().info("[AI 配置] 解析 Provider: {}", name);
      Value p = Value::object();
      p["name"] = name;
      std::string base_url;
      Value masked = nullptr;
      bool has_key = false;
      const Document* model_list = nullptr;
      // A provider entry that is not an object is still listed, with an empty base_url, no key and
      // no models.
      if (entry.is_object()) {
        if (auto b = entry.find("baseUrl"); b != entry.end() && b->is_string()) base_url = b->get<std::string>();
        if (auto k = entry.find("apiKey"); k != entry.end() && k->is_string()) {
          has_key = true;
          masked = mask_api_key(k->get<std::string>());
        }
        if (auto m = entry.find("models"); m != entry.end() && m->is_array()) model_list = &*m;
      }
      log().info("[AI 配置] Provider {} 的 models 数组: {}", name,
                 model_list ? fmt::format("Some({})", model_list->size()) : std::string("None"));
      Value models = Value::array();
      if (model_list) {
        for (const auto& m : *model_list) {
          // Model entries that are not objects, or that lack a string id, are silently skipped.
          if (!m.is_object()) continue;
          auto id_it = m.find("id");
          if (id_it == m.end() || !id_it->is_string()) continue;
          std::string id = id_it->get<std::string>();
          auto name_it = m.find("name");
          // The display name falls back to the id when name is missing or not a string.
          std::string display = name_it != m.end() && name_it->is_string() ? name_it->get<std::string>() : id;
          std::string full_id = fmt::format("{}/{}", name, id);
          // Compares the exact "<provider>/<id>" text against the primary model string, so at most
          // one listed model per provider can match.
          bool is_primary = primary && *primary == full_id;
          log().info("[AI 配置] 解析模型: {} (is_primary: {})", full_id, is_primary);
          Value cm = Value::object();
          cm["full_id"] = full_id;
          cm["id"] = id;
          cm["name"] = display;
          auto api_it = m.find("api");
          // Entries written by save_provider always carry api. Hand-edited ones without it report
          // null.
          cm["api_type"] = api_it != m.end() && api_it->is_string() ? Value(api_it->get<std::string>()) : Value(nullptr);
          // Non-integer, negative or over-range values show as null.
          cm["context_window"] = opt_value(u32_member(m, "contextWindow"));
          cm["max_tokens"] = opt_value(u32_member(m, "maxTokens"));
          cm["is_primary"] = is_primary;
          models.push_back(std::move(cm));
        }
      }
      log().info("[AI 配置] Provider {} 解析完成: {} 个模型", name, models.size());
      p["base_url"] = base_url;
      p["api_key_masked"] = std::move(masked);
      p["has_api_key"] = has_key;
      p["models"] = std::move(models);
      configured.push_back(std::move(p));
    }
  } else {
    log().info("[AI 配置] 未找到 providers 配置或格式不正确");
  }

  log().info("[AI 配置] ✓ 最终结果 - 主模型: {}, {} 个 Provider, {} 个可用模型", optional_text(primary),
             configured.size(), available.size());
  // The result holds primary_model (string or null), configured_providers and available_models.
  Value out = Value::object();
  out["primary_model"] = primary ? Value(*primary) : Value(nullptr);
  out["configured_providers"] = std::move(configured);
  out["available_models"] = std::move(available);
  return out;
}

}  // namespace vh::config
