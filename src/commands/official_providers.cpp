// The embedded provider catalogue "official-providers.json" and the two commands that return it.
#include <fmt/format.h>

#include "commands/config.h"
#include "commands/config_internal.h"

namespace vh::config {
namespace {

// Presets in catalogue order; each record lists every field.
constexpr const char* kOfficialProviders = R"json([
  {
    "id": "qwen",
    "name": "Qwen (通义千问)",
    "default_base_url": "https://dashscope.aliyuncs.com/compatible-mode/v1",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://docs.veltrane.ai/providers/qwen",
    "suggested_models": [
      {
        "id": "qwen-max",
        "name": "Qwen Max",
        "description": "最强大版本",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": true
      },
      {
        "id": "qwen-max-latest",
        "name": "Qwen Max Latest",
        "description": "千问 Max 最新版",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": false
      },
      {
        "id": "qwen-plus",
        "name": "Qwen Plus",
        "description": "平衡版本",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": false
      },
      {
        "id": "qwen-plus-latest",
        "name": "Qwen Plus Latest",
        "description": "千问 Plus 最新版",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": false
      },
      {
        "id": "qwen-turbo",
        "name": "Qwen Turbo",
        "description": "快速响应版本",
        "context_window": 128000,
        "max_tokens": 4096,
        "recommended": false
      },
      {
        "id": "qwen-flash",
        "name": "Qwen Flash",
        "description": "轻量快速版本",
        "context_window": 128000,
        "max_tokens": 4096,
        "recommended": false
      }
    ]
  },
  {
    "id": "deepseek",
    "name": "DeepSeek",
    "default_base_url": "https://api.deepseek.com",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://platform.deepseek.com/api-docs/",
    "suggested_models": [
      {
        "id": "deepseek-chat",
        "name": "DeepSeek V3.2",
        "description": "最新对话模型（非思考模式）",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": true
      },
      {
        "id": "deepseek-reasoner",
        "name": "DeepSeek V3.2 Reasoning",
        "description": "推理增强模型（思考模式）",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": false
      }
    ]
  },
  {
    "id": "glm",
    "name": "GLM (智谱)",
    "default_base_url": "https://open.bigmodel.cn/api/paas/v4",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://open.bigmodel.cn/pricing",
    "suggested_models": [
      {
        "id": "glm-5",
        "name": "GLM-5",
        "description": "高性能旗舰模型",
        "context_window": 128000,
        "max_tokens": 4096,
        "recommended": true
      },
      {
        "id": "glm-4.7",
        "name": "GLM-4.7",
        "description": "高性价比",
        "context_window": 128000,
        "max_tokens": 16384,
        "recommended": false
      },
      {
        "id": "glm-4.7-flashx",
        "name": "GLM-4.7-FlashX",
        "description": "极速推理",
        "context_window": 8192,
        "max_tokens": 4096,
        "recommended": false
      }
    ]
  },
  {
    "id": "minimax",
    "name": "MiniMax",
    "default_base_url": "https://api.minimaxi.com/anthropic",
    "api_type": "anthropic-messages",
    "requires_api_key": true,
    "docs_url": "https://docs.veltrane.ai/providers/minimax",
    "suggested_models": [
      {
        "id": "MiniMax-M2.5",
        "name": "MiniMax M2.5",
        "description": "最新旗舰模型",
        "context_window": 200000,
        "max_tokens": 8192,
        "recommended": true
      },
      {
        "id": "MiniMax-M2.5-highspeed",
        "name": "MiniMax M2.5 Highspeed",
        "description": "快速响应版本",
        "context_window": 200000,
        "max_tokens": 8192,
        "recommended": false
      }
    ]
  },
  {
    "id": "moonshot",
    "name": "月之暗面 (Kimi)",
    "default_base_url": "https://api.moonshot.cn/v1",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://docs.veltrane.ai/providers/moonshot",
    "suggested_models": [
      {
        "id": "kimi-k2.5",
        "name": "Kimi K2.5",
        "description": "最新旗舰模型",
        "context_window": 256000,
        "max_tokens": 8192,
        "recommended": true
      },
      {
        "id": "kimi-k2-thinking",
        "name": "Kimi K2 Thinking",
        "description": "推理增强模型",
        "context_window": 256000,
        "max_tokens": 8192,
        "recommended": false
      }
    ]
  },
  {
    "id": "hunyuan",
    "name": "混元 (腾讯)",
    "default_base_url": "https://api.hunyuan.cloud.tencent.com/v1",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://cloud.tencent.com/document/product/1729",
    "suggested_models": [
      {
        "id": "hunyuan-2.0-thinking-20251109",
        "name": "Tencent HY 2.0 Think",
        "description": "混元 2.0 推理模型",
        "context_window": 128000,
        "max_tokens": 65536,
        "recommended": true
      },
      {
        "id": "hunyuan-2.0-instruct-20251111",
        "name": "Tencent HY 2.0 Instruct",
        "description": "混元 2.0 指令模型",
        "context_window": 128000,
        "max_tokens": 16384,
        "recommended": false
      },
      {
        "id": "hunyuan-t1-latest",
        "name": "混元 T1",
        "description": "推理模型，超强解码速度",
        "context_window": 32000,
        "max_tokens": 65536,
        "recommended": false
      }
    ]
  },
  {
    "id": "doubao",
    "name": "豆包 (字节跳动)",
    "default_base_url": "https://ark.cn-beijing.volces.com/v1",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://www.volcengine.com/apidoc/",
    "suggested_models": [
      {
        "id": "doubao-seed-2-0-pro-260215",
        "name": "豆包 2.0 Pro",
        "description": "超长上下文旗舰版",
        "context_window": 256000,
        "max_tokens": 8192,
        "recommended": true
      },
      {
        "id": "doubao-seed-2-0-lite-260215",
        "name": "豆包 2.0 lite",
        "description": "专业版长文本",
        "context_window": 128000,
        "max_tokens": 8192,
        "recommended": false
      },
      {
        "id": "doubao-seed-2-0-mini-260215",
        "name": "豆包 2.0 mini",
        "description": "快速低价",
        "context_window": 32000,
        "max_tokens": 8192,
        "recommended": false
      },
      {
        "id": "doubao-seed-2-0-code-preview-260215",
        "name": "豆包 2.0 code preview",
        "description": "编码模型",
        "context_window": 4096,
        "max_tokens": 4096,
        "recommended": false
      }
    ]
  },
  {
    "id": "qianfan",
    "name": "文心一言 (百度)",
    "default_base_url": "https://qianfan.baidubce.com/v2",
    "api_type": "openai-completions",
    "requires_api_key": true,
    "docs_url": "https://docs.veltrane.ai/providers/qianfan",
    "suggested_models": [
      {
        "id": "ernie-5.0",
        "name": "文心 5.0",
        "description": "旗舰模型，综合能力强",
        "context_window": 8192,
        "max_tokens": 8192,
        "recommended": true
      }
    ]
  },
  {
    "id": "ollama",
    "name": "Ollama (本地)",
    "default_base_url": "http://localhost:11434",
    "api_type": "openai-completions",
    "requires_api_key": false,
    "docs_url": "https://docs.veltrane.ai/providers/ollama",
    "suggested_models": []
  }
]
)json";

using nlohmann::json;
using detail::invalid_type;
using detail::log;

// Carries an error text from the nested readers out to load_official_providers, the only place
// that catches it.
struct CatalogueError {
  std::string text;
};
[[noreturn]] void bad(std::string text) { throw CatalogueError{std::move(text)}; }

// Reads the members of one record: every name in `fields` once, in the record's declaration
// order; `required` names must be present.
class Record {
 public:
  // Holds only a reference, so a Record must not outlive the json it reads; here each one lives
  // only inside one reader call.
  Record(const json& v, std::string_view record_name) : v_(v) {
    if (!v.is_object()) bad(invalid_type(v, record_name));
  }
  // A missing key and an explicit null both give nullptr, so optional fields come out as null
  // either way.
  const json* optional(std::string_view key) const {
    auto it = v_.find(key);
    return it == v_.end() || it->is_null() ? nullptr : &*it;
  }
  // A present null is returned as it is, so the caller's type check reports it as the wrong type.
  const json& required(std::string_view key) const {
    auto it = v_.find(key);
    if (it == v_.end()) bad(fmt::format("missing field `{}`", key));
    return *it;
  }

 private:
  const json& v_;
};

Value string_of(const json& v) {
  if (!v.is_string()) bad(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Value optional_string_of(const json* v) { return v ? string_of(*v) : Value(nullptr); }
Value bool_of(const json& v) {
  if (!v.is_boolean()) bad(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
// Accepts non-negative integers up to 4294967295. Example: 128000 passes, -1 or 4294967296 gives
// "invalid value … expected u32", and 1.5 or a string gives an invalid-type error.
Value optional_u32_of(const json* v) {
  if (!v) return nullptr;
  if (v->is_number_unsigned() && v->get<uint64_t>() <= 0xFFFFFFFFull) return v->get<uint64_t>();
  if (v->is_number_integer() || v->is_number_unsigned())
    bad(fmt::format("invalid value: {}, expected u32", detail::unexpected_text(*v)));
  bad(invalid_type(*v, "u32"));
}

// id, name and recommended are required; description, context_window and max_tokens become null
// when absent or null.
Value read_suggested_model(const json& v) {
  Record r(v, "struct SuggestedModel");
  Value m = Value::object();
  m["id"] = string_of(r.required("id"));
  m["name"] = string_of(r.required("name"));
  m["description"] = optional_string_of(r.optional("description"));
  m["context_window"] = optional_u32_of(r.optional("context_window"));
  m["max_tokens"] = optional_u32_of(r.optional("max_tokens"));
  m["recommended"] = bool_of(r.required("recommended"));
  return m;
}

// Fields are read in a fixed order, so the first bad one is the one reported; suggested_models
// must be an array but may be empty.
Value read_official_provider(const json& v) {
  Record r(v, "struct OfficialProvider");
  Value p = Value::object();
  p["id"] = string_of(r.required("id"));
  p["name"] = string_of(r.required("name"));
  p["default_base_url"] = optional_string_of(r.optional("default_base_url"));
  p["api_type"] = string_of(r.required("api_type"));
  const json& models = r.required("suggested_models");
  if (!models.is_array()) bad(invalid_type(models, "a sequence"));
  Value list = Value::array();
  for (const auto& m : models) list.push_back(read_suggested_model(m));
  p["suggested_models"] = std::move(list);
  p["requires_api_key"] = bool_of(r.required("requires_api_key"));
  p["docs_url"] = optional_string_of(r.optional("docs_url"));
  return p;
}

// The embedded text is parsed again on every call, with no cache; any error discards the whole
// list, so callers get either every preset or none.
Result<Value> load_official_providers() {
  log().info("[官方 Provider] 获取官方 Provider 预设列表...");
  auto doc = parse_document(kOfficialProviders);
  if (!doc) return fail(fmt::format("解析 official-providers.json 失败: {}", doc.error()));
  Value list = Value::array();
  // A CatalogueError thrown anywhere in the readers ends the whole read and becomes the error
  // result.
  try {
    if (!doc->is_array()) bad(invalid_type(*doc, "a sequence"));
    for (const auto& p : *doc) list.push_back(read_official_provider(p));
  } catch (const CatalogueError& e) {
    return fail(fmt::format("解析 official-providers.json 失败: {}", e.text));
  }
  log().info("[官方 Provider] ✓ 返回 {} 个官方 Provider 预设", list.size());
  return list;
}

}  // namespace

CommandResult get_official_providers() { return load_official_providers(); }

// The older shape: suggested_models becomes models, each reduced to id, name, description and
// recommended, while api_type, docs_url, context_window and max_tokens are left out.
CommandResult get_ai_providers() {
  log().info("[AI Provider] 获取支持的 AI Provider 列表（旧版）...");
  auto presets = load_official_providers();
  // A load failure is passed on unchanged.
  if (!presets) return presets;
  Value out = Value::array();
  for (const auto& p : *presets) {
    Value models = Value::array();
    for (const auto& m : p["suggested_models"]) {
      Value lm = Value::object();
      lm["id"] = m["id"];
      lm["name"] = m["name"];
      lm["description"] = m["description"];
      lm["recommended"] = m["recommended"];
      models.push_back(std::move(lm));
    }
    Value lp = Value::object();
    lp["id"] = p["id"];
    lp["name"] = p["name"];
    lp["default_base_url"] = p["default_base_url"];
    lp["models"] = std::move(models);
    lp["requires_api_key"] = p["requires_api_key"];
    out.push_back(std::move(lp));
  }
  return out;
}

}  // namespace vh::config
