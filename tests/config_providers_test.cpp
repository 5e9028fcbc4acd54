// Provider catalogue, the provider and model commands, their argument reader, the AI overview.
#include <gtest/gtest.h>

#include <regex>

#include "commands/config.h"
#include "commands/registry.h"
#include "core/log.h"
#include "support/test_env.h"

namespace vh::config {
namespace {

using nlohmann::json;

// Resolves the config file inside the temporary home. Every test reads and writes the document
// through this one path, so the assertions hold only if the commands use the same location.
std::string config_path(const test::TempHome& home) { return home.file(".veltrane/veltrane.json"); }
// Parses the file as it was written, so a command that leaves invalid JSON fails the test here.
json read_doc(const test::TempHome& home) { return json::parse(test::read_file(config_path(home))); }

// Turns a JSON array into model records with the same reader the command uses. A parse failure is
// recorded as a non-fatal expectation and an empty list is returned, so the test goes on and fails
// on its own assertions.
std::vector<ModelConfig> models_of(const json& v) {
  auto m = parse_model_configs(v);
  EXPECT_TRUE(m.has_value()) << m.error();
  return m.value_or(std::vector<ModelConfig>{});
}

// Checks the preset list: its order, the suggested-model count of each preset, and that exactly
// one preset (the fourth) uses the messages API type. It also checks that only the last, local
// preset needs no key.
TEST(Catalogue, NinePresetsInOrderWithTheirModels) {
  auto got = get_official_providers();
  ASSERT_TRUE(got.has_value()) << got.error();
  std::vector<std::string> ids;
  std::vector<size_t> counts;
  for (const auto& p : *got) {
    ids.push_back(p["id"]);
    counts.push_back(p["suggested_models"].size());
    EXPECT_EQ(p["api_type"] == "anthropic-messages", p["id"] == "minimax");
    EXPECT_EQ(p["requires_api_key"].get<bool>(), p["id"] != "ollama");
    // For each index i, recommended must be true exactly when i is 0. The last preset has no
    // suggested models, so this check passes for it without running.
    for (size_t i = 0; i < p["suggested_models"].size(); ++i)
      EXPECT_EQ(p["suggested_models"][i]["recommended"].get<bool>(), i == 0);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen", "deepseek", "glm", "minimax", "moonshot", "hunyuan", "doubao",
                                           "qianfan", "ollama"}));
  // The counts line up position by position with the ids above.
  EXPECT_EQ(counts, (std::vector<size_t>{6, 2, 3, 2, 2, 3, 4, 1, 0}));
  std::vector<std::string> keys;
  // Walks the first preset's keys in iteration order. The expected list is not alphabetical, so
  // the catalogue object must keep insertion order; a key-sorted object would fail here.
  for (auto it = (*got)[0].begin(); it != (*got)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "default_base_url", "api_type", "suggested_models",
                                            "requires_api_key", "docs_url"}));
  // The compact dump pins member order, snake_case field names and number formatting for one
  // suggested model.
  EXPECT_EQ((*got)[0]["suggested_models"][0].dump(),
            R"({"id":"qwen-max","name":"Qwen Max","description":"最强大版本","context_window":128000,"max_tokens":8192,"recommended":true})");
  // The last preset points at a local address over plain HTTP with an explicit port.
  EXPECT_EQ((*got)[8]["default_base_url"], "http://localhost:11434");
}

// The older call returns the same nine presets in a reduced shape. As the dump of the second
// preset shows, suggested_models is renamed to models, and api_type, docs_url and the per-model
// window and token fields are left out.
TEST(Catalogue, LegacyShapeDropsTheNewFields) {
  auto legacy = get_ai_providers();
  ASSERT_TRUE(legacy.has_value());
  ASSERT_EQ(legacy->size(), 9u);
  EXPECT_EQ((*legacy)[1].dump(),
            R"({"id":"deepseek","name":"DeepSeek","default_base_url":"https://api.deepseek.com","models":[)"
            R"({"id":"deepseek-chat","name":"DeepSeek V3.2","description":"最新对话模型（非思考模式）","recommended":true},)"
            R"({"id":"deepseek-reasoner","name":"DeepSeek V3.2 Reasoning","description":"推理增强模型（思考模式）","recommended":false}],)"
            R"("requires_api_key":true})");
}

// One rejected models argument: a label used as the test name, the JSON given, and the exact
// reader message expected after the command prefix.
struct ArgCase {
  const char* name;
  json models;
  const char* error;
};

class ModelArgs : public testing::TestWithParam<ArgCase> {};

// Every other argument is valid, so the only error reported is the one for models. The call must
// fail during argument reading, before any config file is created.
TEST_P(ModelArgs, RefusedBeforeTheFileIsTouched) {
  test::TempHome home;
  test::FakeAppHandle app;
  json args = {{"providerName", "p"}, {"baseUrl", "u"}, {"apiKey", nullptr}, {"apiType", "t"},
               {"models", GetParam().models}};
  // Going through the command registry with a fake app handle wraps the reader's message with the
  // argument and command names, as the expected text shows.
  auto r = run_command("save_provider", args, app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::string("invalid args `models` for command `save_provider`: ") + GetParam().error);
  EXPECT_FALSE(std::filesystem::exists(config_path(home)));
}

// The table covers the reader's type checks. These are a non-array value, a non-object element,
// and a missing id or name. They also include window or token counts given as floats (even whole
// ones like 128000.0), negative, or above 4294967295. The last are a null input list, a wrong cost
// type and a non-string id.
INSTANTIATE_TEST_SUITE_P(
    Errors, ModelArgs,
    testing::Values(
        ArgCase{"not_a_list", json::object(), "invalid type: map, expected a sequence"},
        ArgCase{"not_a_record", json::array({"x"}), "invalid type: string \"x\", expected struct ModelConfig"},
        ArgCase{"missing_id", json::array({{{"name", "n"}}}), "missing field `id`"},
        ArgCase{"missing_name", json::array({{{"id", "i"}}}), "missing field `name`"},
        ArgCase{"float_window", json::array({{{"id", "i"}, {"name", "n"}, {"contextWindow", 128000.0}}}),
                "invalid type: floating point `128000.0`, expected u32"},
        ArgCase{"fraction", json::array({{{"id", "i"}, {"name", "n"}, {"maxTokens", 128000.5}}}),
                "invalid type: floating point `128000.5`, expected u32"},
        ArgCase{"large_float", json::array({{{"id", "i"}, {"name", "n"}, {"maxTokens", 1e20}}}),
                "invalid type: floating point `1e20`, expected u32"},
        ArgCase{"negative", json::array({{{"id", "i"}, {"name", "n"}, {"maxTokens", -1}}}),
                "invalid value: integer `-1`, expected u32"},
        ArgCase{"too_large", json::array({{{"id", "i"}, {"name", "n"}, {"contextWindow", 4294967296ull}}}),
                "invalid value: integer `4294967296`, expected u32"},
        ArgCase{"null_input", json::array({{{"id", "i"}, {"name", "n"}, {"input", nullptr}}}),
                "invalid type: null, expected a sequence"},
        ArgCase{"bad_cost", json::array({{{"id", "i"}, {"name", "n"}, {"cost", "x"}}}),
                "invalid type: string \"x\", expected struct ModelCostConfig"},
        ArgCase{"cost_member", json::array({{{"id", "i"}, {"name", "n"}, {"cost", {{"input", "1"}}}}}),
                "invalid type: string \"1\", expected f64"},
        ArgCase{"numeric_id", json::array({{{"id", 5}, {"name", "n"}}}), "invalid type: integer `5`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Channel records are read from an object with four required fields, or from a four-element array
// in field order (id, channel_type, enabled, config). The config member keeps whatever JSON shape
// it is given.
TEST(ChannelArgs, ReaderTexts) {
  EXPECT_EQ(parse_channel_config(json{{"id", "a"}, {"channel_type", "a"}, {"enabled", true}}).error(),
            "missing field `config`");
  EXPECT_EQ(parse_channel_config(json("x")).error(), "invalid type: string \"x\", expected struct ChannelConfig");
  // A wrong-length array is refused with its length set against the four elements expected.
  EXPECT_EQ(parse_channel_config(json::array({"a", "b"})).error(),
            "invalid length 2, expected struct ChannelConfig with 4 elements");
  // enabled must be a real boolean; the integer 1 is not taken as true.
  EXPECT_EQ(parse_channel_config(json{{"id", "a"}, {"channel_type", "a"}, {"enabled", 1}, {"config", json::object()}}).error(),
            "invalid type: integer `1`, expected a boolean");
  auto ok = parse_channel_config(json::array({"slack", "slack", false, {{"k", 1}}}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->config.dump(), R"({"k":1})");
}

// One model input and the exact compact JSON that saving writes for it as the first model of the
// provider.
struct EntryCase {
  const char* name;
  json model;
  const char* entry;  // compact dump of the written entry
};

class ModelEntries : public testing::TestWithParam<EntryCase> {};

// Saves one model under a provider whose api type is openai-completions and compares the first
// written entry text for text. read_doc parses into a key-sorted object, so the expected entries
// list their keys alphabetically.
TEST_P(ModelEntries, AreWrittenAsTheAgentExpects) {
  test::TempHome home;
  ASSERT_TRUE(save_provider("qwen", "https://b", std::nullopt, "openai-completions",
                            models_of(json::array({GetParam().model})))
                  .has_value());
  EXPECT_EQ(read_doc(home)["models"]["providers"]["qwen"]["models"][0].dump(), GetParam().entry);
}

// In every row api falls back to the provider's type, and input defaults to ["text"], even when an
// empty list is given. cost is written with all four members, which all become floats (0.0) once
// any given cost member is a float. reasoning appears only when it was given, and snake_case
// window and token keys are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelEntries,
    testing::Values(
        EntryCase{"plain", {{"id", "qwen-max"}, {"name", "Qwen Max"}, {"reasoning", false}},
                  R"({"api":"openai-completions","cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"qwen-max","input":["text"],"name":"Qwen Max","reasoning":false})"},
        EntryCase{"cost_floats", {{"id", "m"}, {"name", "M"}, {"cost", {{"input", 1.5}}}},
                  R"({"api":"openai-completions","cost":{"cacheRead":0.0,"cacheWrite":0.0,"input":1.5,"output":0.0},"id":"m","input":["text"],"name":"M"})"},
        EntryCase{"own_api_and_inputs",
                  {{"id", "m"}, {"name", "M"}, {"api", "anthropic-messages"}, {"input", {"text", "image"}},
                   {"contextWindow", 128000}, {"maxTokens", 8192}},
                  R"({"api":"anthropic-messages","contextWindow":128000,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m","input":["text","image"],"maxTokens":8192,"name":"M"})"},
        EntryCase{"snake_case_ignored", {{"id", "m"}, {"name", "M"}, {"context_window", 1}, {"max_tokens", 2}, {"input", json::array()}},
                  R"({"api":"openai-completions","cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},"id":"m","input":["text"],"name":"M"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each row is the stored key, the given key and the expected key. A missing or empty given key
// keeps what was stored, a non-empty one replaces it, and with nothing stored and nothing usable
// given, no apiKey member is written.
TEST(SaveProvider, ApiKeyMatrix) {
  struct Case {
    std::optional<std::string> stored, given, expected;
  };
  for (const auto& c : std::vector<Case>{{"old", std::nullopt, "old"},
                                         {"old", "", "old"},
                                         {"old", "new", "new"},
                                         {std::nullopt, std::nullopt, std::nullopt},
                                         {std::nullopt, "", std::nullopt},
                                         {std::nullopt, "new", "new"}}) {
    test::TempHome home;
    // Only rows with a stored key get a file. The extra member x lets the test see whether the old
    // entry survives the save.
    if (c.stored)
      test::write_file(config_path(home), json{{"models", {{"providers", {{"p", {{"apiKey", *c.stored}, {"x", 1}}}}}}}}.dump());
    // An empty model list is passed, so only the key handling is exercised.
    ASSERT_TRUE(save_provider("p", "u", c.given, "t", {}).has_value());
    auto entry = read_doc(home)["models"]["providers"]["p"];
    if (c.expected)
      EXPECT_EQ(entry["apiKey"], *c.expected);
    else
      EXPECT_FALSE(entry.contains("apiKey"));
    EXPECT_FALSE(entry.contains("x"));  // the entry is replaced whole
  }
}

// Saving merges provider/model keys into agents.defaults.models without dropping other keys. The
// existing p/a loses its alias and becomes {}, p/old stays, and p/b is added. An unrelated member
// survives, though 1e3 is read back as a float and written as 1000.0. meta.lastTouchedAt gets a
// UTC timestamp.
TEST(SaveProvider, RegistersModelsAndStampsTheTime) {
  test::TempHome home;
  test::write_file(config_path(home),
                   R"({"agents":{"defaults":{"models":{"p/old":{},"p/a":{"alias":"x"}}}},"extra":[1e3]})");
  auto r = save_provider("p", "u", "k", "t", models_of(json::array({{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "B"}}})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Provider p 已保存");
  auto doc = read_doc(home);
  EXPECT_EQ(doc["agents"]["defaults"]["models"].dump(), R"({"p/a":{},"p/b":{},"p/old":{}})");
  EXPECT_EQ(doc["extra"].dump(), "[1000.0]");
  std::string stamp = doc["meta"]["lastTouchedAt"];
  // The stamp must have an explicit +00:00 offset and either no fraction or 3, 6 or 9 fractional
  // digits, so millisecond, microsecond and nanosecond clocks all pass.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;
}

// A document before delete_provider("qwen") and the exact compact document expected after it.
struct DeleteCase {
  const char* name;
  std::string before;
  std::string after;
};

class DeleteProvider : public testing::TestWithParam<DeleteCase> {};

// Deletion reports success in every row, including one where the document has unexpected shapes.
TEST_P(DeleteProvider, RemovesByPrefix) {
  test::TempHome home;
  test::write_file(config_path(home), GetParam().before);
  auto r = delete_provider("qwen");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "Provider qwen 已删除");
  EXPECT_EQ(read_doc(home).dump(), GetParam().after);
}

// Matching uses the provider id followed by a slash, so entries of a provider whose id merely
// starts with the same letters stay. A string primary model is removed only when it belongs to the
// deleted provider. An object primary whose primary field matches is removed whole, fallbacks
// included. A non-object agents member or models member is left as it is.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeleteProvider,
    testing::Values(
        DeleteCase{"models_and_primary",
                   R"({"agents":{"defaults":{"model":"qwen/qwen-max","models":{"qwen/qwen-max":{},"qwen/qwen-plus":{},"qwen2/x":{}}}},"models":{"providers":{"qwen":{},"qwen2":{}}}})",
                   R"({"agents":{"defaults":{"models":{"qwen2/x":{}}}},"models":{"providers":{"qwen2":{}}}})"},
        DeleteCase{"other_primary_stays", R"({"agents":{"defaults":{"model":"qwen2/x"}}})",
                   R"({"agents":{"defaults":{"model":"qwen2/x"}}})"},
        DeleteCase{"object_primary_goes_whole", R"({"agents":{"defaults":{"model":{"primary":"qwen/a","fallbacks":["b"]}}}})",
                   R"({"agents":{"defaults":{}}})"},
        DeleteCase{"odd_shapes_untouched", R"({"agents":[],"models":"x"})", R"({"agents":[],"models":"x"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// set_primary_model replaces the object form with a plain string. The exact file text shows the
// file is pretty-printed with a two-space indent and no trailing newline.
TEST(PrimaryModel, WritesThePlainString) {
  test::TempHome home;
  test::write_file(config_path(home), R"({"agents":{"defaults":{"model":{"primary":"a/b"}}}})");
  auto r = set_primary_model("x/y");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "主模型已设置为 x/y");
  EXPECT_EQ(test::read_file(config_path(home)),
            "{\n  \"agents\": {\n    \"defaults\": {\n      \"model\": \"x/y\"\n    }\n  }\n}");
  EXPECT_EQ(*add_available_model("x/y"), "模型 x/y 已添加");
  EXPECT_EQ(*remove_available_model("x/y"), "模型 x/y 已移除");
  // Adding and then removing the same model leaves an empty models object rather than removing the
  // key.
  EXPECT_EQ(read_doc(home)["agents"]["defaults"]["models"].dump(), "{}");
}

// With no config file the overview still succeeds, with a null primary model and empty lists, and
// it logs the message searched for below.
TEST(AiConfig, NoFile) {
  test::TempHome home;
  // Capture is started and cleared before the call, so lines logged by earlier tests cannot
  // satisfy the search.
  log_capture_start();
  log_capture_clear();
  auto r = get_ai_config();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->dump(), R"({"primary_model":null,"configured_providers":[],"available_models":[]})");
  bool logged = false;
  for (const auto& l : log_capture_lines()) logged = logged || l.find("未找到 providers 配置或格式不正确") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Mixes well-formed providers, badly typed fields and a provider that is not an object, to pin how
// the overview reads and masks each one.
TEST(AiConfig, MasksKeysAndReadsModels) {
  test::TempHome home;
  json doc = {
      {"agents", {{"defaults", {{"model", {{"primary", "zeta/m1"}}}, {"models", {{"zeta/m1", {}}, {"Alpha/x", {}}}}}}}},
      {"models",
       {{"providers",
         {{"zeta",
           {{"baseUrl", "https://z"},
            {"apiKey", "sk-abcdefghij"},
            {"models",
             {{{"id", "m1"}, {"api", "openai-completions"}, {"contextWindow", 128000}, {"maxTokens", -1}},
              {{"id", 5}},
              {{"name", "no id"}},
              {{"id", "m2"}, {"name", "M2"}, {"contextWindow", 128000.0}}}}}},
          {"Alpha", {{"apiKey", 42}}},
          {"k12", {{"apiKey", "123456789012"}}},
          {"k9", {{"apiKey", "123456789"}}},
          {"k8", {{"apiKey", "12345678"}}},
          {"k0", {{"apiKey", ""}}},
          {"utf8", {{"apiKey", "密钥abc密钥"}}},
          {"bad", "x"}}}}}};
  test::write_file(config_path(home), doc.dump());
  auto r = get_ai_config();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["primary_model"], "zeta/m1");
  // Available models come back in byte order, so the uppercase name sorts before the lowercase
  // one.
  EXPECT_EQ((*r)["available_models"].dump(), R"(["Alpha/x","zeta/m1"])");
  std::map<std::string, std::string> masks;
  std::vector<std::string> order;
  for (const auto& p : (*r)["configured_providers"]) {
    order.push_back(p["name"]);
    masks[p["name"]] = p["api_key_masked"].is_null() ? "null" : p["api_key_masked"].get<std::string>();
    // has_api_key is false for a non-string key (42) and for a provider that is not an object. An
    // empty string still counts as a key, as k0 shows.
    EXPECT_EQ(p["has_api_key"].get<bool>(), p["name"] != "Alpha" && p["name"] != "bad");
  }
  // Providers are listed in byte-sorted name order, not in the order they were written.
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha", "bad", "k0", "k12", "k8", "k9", "utf8", "zeta"}));
  // Keys longer than eight bytes keep their first and last four bytes around "...". For example,
  // the 12-byte "123456789012" gives "1234...9012" and the 9-byte key gives "1234...6789". Eight
  // bytes or fewer, empty included, give "****".
  EXPECT_EQ(masks["k12"], "1234...9012");
  EXPECT_EQ(masks["k9"], "1234...6789");
  EXPECT_EQ(masks["k8"], "****");
  EXPECT_EQ(masks["k0"], "****");
  EXPECT_EQ(masks["Alpha"], "null");
  // The key is 15 bytes, so it is masked in parts. Four bytes would split the second three-byte
  // character, so the head shrinks to the first character and the tail to the last one.
  EXPECT_EQ(masks["utf8"], "密...钥");  // cut at character boundaries
  // zeta sorts last, at index 7 of the eight providers.
  const auto& zeta = (*r)["configured_providers"][7];
  // Models whose id is missing or not a string are skipped, and name falls back to the id. api,
  // contextWindow and maxTokens are reported only when they have the expected type, so -1 and
  // 128000.0 become null. is_primary compares full_id with the primary model.
  EXPECT_EQ(zeta.dump(),
            R"({"name":"zeta","base_url":"https://z","api_key_masked":"sk-a...ghij","has_api_key":true,"models":[)"
            R"({"full_id":"zeta/m1","id":"m1","name":"m1","api_type":"openai-completions","context_window":128000,"max_tokens":null,"is_primary":true},)"
            R"({"full_id":"zeta/m2","id":"m2","name":"M2","api_type":null,"context_window":null,"max_tokens":null,"is_primary":false}]})");
  // A provider given as a string still appears, with an empty base_url, a null mask and no models.
  EXPECT_EQ((*r)["configured_providers"][1].dump(),
            R"({"name":"bad","base_url":"","api_key_masked":null,"has_api_key":false,"models":[]})");
}

// Runs the overview and a save at debug level. No captured line may hold the API key, the gateway
// token or the query value of the base URL. The line that dumps the config must still show the URL
// with its query replaced.
TEST(AiConfig, NoSecretInTheLogAtDebug) {
  test::TempHome home;
  test::write_file(config_path(home),
                   R"({"models":{"providers":{"p":{"apiKey":"sk-topsecret-123","baseUrl":"https://x.test/v1?key=inurl-789"}}},)"
                   R"("gateway":{"auth":{"token":"tok-secret-456"}}})");
  auto& log = logger("veltrane_helper::commands::config");
  // The old level is kept so it can be put back once both calls have run, leaving later tests at
  // their usual level.
  auto old_level = log.level();
  log.set_level(spdlog::level::debug);
  log_capture_start();
  log_capture_clear();
  ASSERT_TRUE(get_ai_config().has_value());
  // save_config is given the file's own contents, so the secrets pass through the save path and
  // its debug logging too.
  ASSERT_TRUE(save_config(json::parse(test::read_file(config_path(home)))).has_value());
  log.set_level(old_level);
  bool dumped = false;
  for (const auto& l : log_capture_lines()) {
    EXPECT_EQ(l.find("topsecret"), std::string::npos) << l;
    EXPECT_EQ(l.find("secret-456"), std::string::npos) << l;
    EXPECT_EQ(l.find("inurl-789"), std::string::npos) << l;
    if (l.find("配置内容") != std::string::npos) {
      dumped = true;
      EXPECT_NE(l.find("https://x.test/v1?***"), std::string::npos) << l;  // the address stays readable
    }
  }
  EXPECT_TRUE(dumped);
}

}  // namespace
}  // namespace vh::config
