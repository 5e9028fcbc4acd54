import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import AIConfig from "./AIConfig";
import { FakeShell, installFakeShell } from "../../test/fake-shell";
import type { AiConfigOverview, ConfiguredProvider, OfficialProvider } from "./types";

const PRESETS: OfficialProvider[] = [
  {
    id: "qwen",
    name: "Qwen (通义千问)",
    default_base_url: "https://qwen.test/compatible-mode/v1",
    api_type: "openai-completions",
    requires_api_key: true,
    suggested_models: [
      { id: "qwen-max", name: "Qwen Max", context_window: 128000, max_tokens: 8192 },
      { id: "qwen-plus", name: "Qwen Plus", context_window: null, max_tokens: 0 },
    ],
  },
  {
    id: "deepseek",
    name: "DeepSeek",
    default_base_url: "https://deepseek.test",
    api_type: "openai-completions",
    requires_api_key: true,
    suggested_models: [
      { id: "deepseek-chat", name: "DeepSeek V3.2", context_window: 128000, max_tokens: 8192 },
    ],
  },
  {
    id: "ollama",
    name: "Ollama (本地)",
    default_base_url: "http://localhost:11434",
    api_type: "openai-completions",
    requires_api_key: false,
    suggested_models: [],
  },
];

function provider(name: string, modelIds: string[], primary: string | null, extra: Partial<ConfiguredProvider> = {}) {
  return {
    name,
    base_url: `https://${name}.test/v1`,
    api_key_masked: "sk-a...wxyz",
    has_api_key: true,
    models: modelIds.map((id) => ({
      full_id: `${name}/${id}`,
      id,
      name: id.toUpperCase(),
      api_type: "openai-completions",
      is_primary: `${name}/${id}` === primary,
    })),
    ...extra,
  } satisfies ConfiguredProvider;
}

function overview(primary: string | null, providers: ConfiguredProvider[]): AiConfigOverview {
  return { primary_model: primary, configured_providers: providers, available_models: [] };
}

let shell: FakeShell;
let config: AiConfigOverview;

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  shell = installFakeShell();
  config = overview(null, []);
  shell
    .respond("get_official_providers", () => PRESETS)
    .respond("get_ai_config", () => config)
    .respond("save_provider", (a) => `Provider ${a.providerName} 已保存`)
    .respond("set_primary_model", (a) => `主模型已设置为 ${a.modelId}`)
    .respond("delete_provider", (a) => `Provider ${a.providerName} 已删除`)
    .respond("restart_service", () => "ok");
});

afterEach(() => {
  cleanup();
  shell.uninstall();
});

const commands = () => shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("get_"));
const dialog = () => screen.getByRole("dialog");

async function renderLoaded() {
  render(<AIConfig />);
  await screen.findByText("已配置的AI模型");
}

describe("loading", () => {
  it("shows the spinner, then the empty state; a failed load shows the error and retries", async () => {
    const gate = shell.hold("get_ai_config");
    render(<AIConfig />);
    expect(screen.getByRole("status", { name: "加载中" })).toBeInTheDocument();
    gate.release();
    expect(await screen.findByText("还没有配置任何 AI 模型")).toBeInTheDocument();
    expect(screen.getByText("未设置，请在下方选择")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "测试" })).toBeDisabled();

    shell.respond("get_ai_config", () => {
      throw "读取配置文件失败: 权限不够";
    });
    cleanup();
    render(<AIConfig />);
    expect(await screen.findByText("加载配置失败")).toBeInTheDocument();
    expect(screen.getByText("读取配置文件失败: 权限不够")).toBeInTheDocument();
    // Without an overview neither the empty state nor any card is shown.
    expect(screen.queryByText("还没有配置任何 AI 模型")).toBeNull();

    shell.respond("get_ai_config", () => overview("qwen/qwen-max", [provider("qwen", ["qwen-max"], "qwen/qwen-max")]));
    fireEvent.click(screen.getByText("重试"));
    expect(await screen.findByText("qwen/qwen-max")).toBeInTheDocument();
    expect(screen.queryByText("加载配置失败")).toBeNull();
    expect(screen.getByText("Qwen (通义千问)")).toBeInTheDocument();
  });
});

describe("adding a provider", () => {
  it("the first preset becomes the primary model and the gateway restarts", async () => {
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: "添加第一个模型" }));
    expect(within(dialog()).getByText("从左侧选择一个 Provider")).toBeInTheDocument();
    fireEvent.click(within(dialog()).getByText("DeepSeek"));

    const save = within(dialog()).getByRole("button", { name: "添加" });
    expect(save).toBeDisabled(); // the preset needs a key
    // A key of blanks is no key; blanks around a pasted key are dropped.
    fireEvent.change(within(dialog()).getByLabelText("API Key"), { target: { value: "   " } });
    expect(save).toBeDisabled();
    fireEvent.change(within(dialog()).getByLabelText("API Key"), { target: { value: "  sk-new \n" } });
    expect(save).toBeEnabled();
    config = overview("deepseek/deepseek-chat", [provider("deepseek", ["deepseek-chat"], "deepseek/deepseek-chat")]);
    fireEvent.click(save);

    expect(await screen.findByText("已添加并自动应用模型: DeepSeek V3.2，服务已重启")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(commands()).toEqual(["save_provider", "set_primary_model", "restart_service"]);
    expect(shell.callsOf("save_provider")[0]).toEqual({
      providerName: "deepseek",
      baseUrl: "https://deepseek.test",
      apiKey: "sk-new",
      apiType: "openai-completions",
      models: [
        {
          id: "deepseek-chat",
          name: "DeepSeek V3.2",
          api: "openai-completions",
          input: ["text", "image"],
          contextWindow: 128000,
          maxTokens: 8192,
          reasoning: false,
          cost: null,
        },
      ],
    });
    expect(Object.keys((shell.callsOf("save_provider")[0].models as object[])[0])).toEqual([
      "id", "name", "api", "input", "contextWindow", "maxTokens", "reasoning", "cost",
    ]);
    expect(shell.callsOf("set_primary_model")).toEqual([{ modelId: "deepseek/deepseek-chat" }]);
    expect(await screen.findByText("deepseek/deepseek-chat")).toBeInTheDocument();
  });

  it("a second, custom provider is saved without a restart, with the custom limits and no key", async () => {
    config = overview("qwen/qwen-max", [provider("qwen", ["qwen-max"], "qwen/qwen-max")]);
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: "添加AI模型" }));
    fireEvent.click(within(dialog()).getByText("自定义模型"));
    const d = within(dialog());
    expect(d.getByLabelText("名称")).toHaveFocus(); // not the key field further down
    fireEvent.change(d.getByLabelText("名称"), { target: { value: "my-openai" } });
    fireEvent.change(d.getByLabelText("API 地址"), { target: { value: "https://example.test/v1" } });
    fireEvent.click(d.getByRole("radio", { name: "Anthropic 兼容" }));
    const modelField = d.getByPlaceholderText("如 gpt-4o");
    expect(d.getByRole("button", { name: "添加" })).toBeDisabled(); // no model yet
    for (const id of ["m1", "m2", "m1"]) {
      fireEvent.change(modelField, { target: { value: id } });
      fireEvent.keyDown(modelField, { key: "Enter" });
    }
    expect(modelField).toHaveValue("m1"); // the duplicate stays in the field
    fireEvent.click(d.getByRole("button", { name: "添加" }));

    expect(await screen.findByText("添加成功")).toBeInTheDocument();
    expect(commands()).toEqual(["save_provider"]);
    const args = shell.callsOf("save_provider")[0];
    expect(args).toMatchObject({
      providerName: "my-openai",
      baseUrl: "https://example.test/v1",
      apiKey: null,
      apiType: "anthropic-messages",
    });
    expect(args.models).toEqual(
      ["m1", "m2"].map((id) => ({
        id,
        name: id,
        api: "anthropic-messages",
        input: ["text", "image"],
        contextWindow: 200000,
        maxTokens: 8192,
        reasoning: false,
        cost: null,
      })),
    );
  });

  it("Ollama refuses a duplicate still typed in the field, then saves trimmed names with its limits", async () => {
    config = overview("qwen/qwen-max", [provider("qwen", ["qwen-max"], "qwen/qwen-max")]);
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: "添加AI模型" }));
    fireEvent.click(within(dialog()).getByText("Ollama (本地)"));
    const d = within(dialog());
    expect(d.getByLabelText("Ollama 服务地址")).toHaveValue("http://localhost:11434");
    fireEvent.click(d.getByRole("button", { name: "配置教程" }));
    expect(shell.callsOf("plugin:shell|open")[0].path).toMatch(/^https:\/\/[^/]+\/docs\/llm-config#ollama$/);
    const field = d.getByPlaceholderText("如 qwen2、mistral、phi...");
    fireEvent.change(field, { target: { value: "  llama3 " } });
    fireEvent.click(d.getByRole("button", { name: "添加模型" }));
    expect(d.getByDisplayValue("llama3")).toBeInTheDocument();
    fireEvent.change(field, { target: { value: "llama3" } });
    fireEvent.click(d.getByRole("button", { name: "添加" }));
    expect(await d.findByText("模型列表中存在重复项，请检查后再保存")).toBeInTheDocument();
    expect(shell.callsOf("save_provider")).toEqual([]);

    fireEvent.change(field, { target: { value: " qwen2 " } });
    fireEvent.change(d.getByLabelText("Ollama 服务地址"), { target: { value: " http://box:11434 " } });
    fireEvent.click(d.getByRole("button", { name: "添加" }));
    expect(await screen.findByText("添加成功")).toBeInTheDocument();
    const args = shell.callsOf("save_provider")[0];
    expect(args).toMatchObject({ providerName: "ollama", baseUrl: "http://box:11434", apiKey: null });
    expect((args.models as Array<Record<string, unknown>>).map((m) => [m.id, m.name, m.contextWindow, m.maxTokens])).toEqual([
      ["llama3", "llama3", 8192, 4096],
      ["qwen2", "qwen2", 8192, 4096],
    ]);
  });

  it("a rejected save shows its error and keeps the dialog open", async () => {
    await renderLoaded();
    shell.respond("save_provider", () => {
      throw "写入配置文件失败: 磁盘已满";
    });
    fireEvent.click(screen.getByRole("button", { name: "添加AI模型" }));
    fireEvent.click(within(dialog()).getByText("Ollama (本地)"));
    fireEvent.change(within(dialog()).getByPlaceholderText("如 qwen2、mistral、phi..."), { target: { value: "phi" } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "添加" }));
    expect(await within(dialog()).findByText("保存失败: 写入配置文件失败: 磁盘已满")).toBeInTheDocument();
    expect(commands()).toEqual(["save_provider"]);
  });
  it("a save that ends after its dialog was closed leaves the dialog opened since, and its input, alone", async () => {
    config = overview("qwen/qwen-max", [provider("qwen", ["qwen-max"], "qwen/qwen-max")]);
    await renderLoaded();
    const gate = shell.hold("save_provider");
    fireEvent.click(screen.getByRole("button", { name: "添加AI模型" }));
    fireEvent.click(within(dialog()).getByText("Ollama (本地)"));
    fireEvent.change(within(dialog()).getByPlaceholderText("如 qwen2、mistral、phi..."), { target: { value: "phi" } });
    fireEvent.click(within(dialog()).getByRole("button", { name: "添加" }));
    await waitFor(() => expect(shell.callsOf("save_provider")).toHaveLength(1));
    // Closed while the save is still out; the user starts on another provider.
    fireEvent.click(within(dialog()).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(screen.getByRole("button", { name: "添加AI模型" }));
    fireEvent.click(within(dialog()).getByText("DeepSeek"));
    fireEvent.change(within(dialog()).getByLabelText("API Key"), { target: { value: "sk-typed" } });

    gate.release();
    expect(await screen.findByText("添加成功")).toBeInTheDocument();
    await waitFor(() => expect(shell.callsOf("get_ai_config").length).toBeGreaterThan(1));
    // Long enough for a dialog that was told to close to have left.
    await act(() => new Promise((resolve) => setTimeout(resolve, 500)));
    expect(within(dialog()).getByLabelText("API Key")).toHaveValue("sk-typed");
  });
});

describe("editing a provider", () => {
  it("a preset edit needs the key again and saves the provider's own address and models, trimmed key", async () => {
    config = overview("qwen/qwen-max", [
      provider("qwen", ["qwen-max", "my-tuned"], "qwen/qwen-max", { base_url: "https://proxy.test/qwen/v1" }),
    ]);
    config.configured_providers[0].models[1] = {
      ...config.configured_providers[0].models[1],
      context_window: 32000,
      max_tokens: 2048,
      api_type: "anthropic-messages",
    };
    await renderLoaded();
    fireEvent.click(screen.getByText("Qwen (通义千问)"));
    fireEvent.click(screen.getByRole("button", { name: "编辑" }));
    const d = within(dialog());
    expect(d.getByText("编辑 Provider: qwen")).toBeInTheDocument();
    expect(d.getByText("sk-a...wxyz")).toBeInTheDocument();
    expect(d.getByText("✓ 已配置")).toBeInTheDocument();
    const update = d.getByRole("button", { name: "更新" });
    expect(update).toBeDisabled();
    fireEvent.change(d.getByLabelText("API Key"), { target: { value: " sk-again  " } });
    fireEvent.click(update);

    expect(await screen.findByText("更新成功，服务已重启以应用新配置")).toBeInTheDocument();
    expect(commands()).toEqual(["save_provider", "restart_service"]);
    const args = shell.callsOf("save_provider")[0];
    expect(args).toMatchObject({ providerName: "qwen", baseUrl: "https://proxy.test/qwen/v1", apiKey: "sk-again" });
    // Its own models; limits it lacks come from the preset's model of the same id, else the defaults.
    expect(
      (args.models as Array<Record<string, unknown>>).map((m) => [m.id, m.name, m.api, m.contextWindow, m.maxTokens]),
    ).toEqual([
      ["qwen-max", "QWEN-MAX", "openai-completions", 128000, 8192],
      ["my-tuned", "MY-TUNED", "anthropic-messages", 32000, 2048],
    ]);
  });

  it("a provider whose name only contains a preset id is saved under its own name; a blank key keeps the stored one", async () => {
    config = overview("aliyun-qwen/qwen-max", [
      provider("aliyun-qwen", ["qwen-max"], "aliyun-qwen/qwen-max"),
      provider("deepseek", ["deepseek-chat"], "aliyun-qwen/qwen-max"),
    ]);
    await renderLoaded();
    fireEvent.click(screen.getByText("aliyun-qwen"));
    fireEvent.click(screen.getByRole("button", { name: "编辑" }));
    const d = within(dialog());
    expect(d.getByText("编辑 Provider: aliyun-qwen")).toBeInTheDocument();
    fireEvent.change(d.getByLabelText("API Key"), { target: { value: "   " } });
    fireEvent.click(d.getByRole("button", { name: "更新" }));

    expect(await screen.findByText("更新成功，服务已重启以应用新配置")).toBeInTheDocument();
    expect(shell.callsOf("save_provider")).toEqual([
      {
        providerName: "aliyun-qwen",
        baseUrl: "https://aliyun-qwen.test/v1",
        apiKey: null,
        apiType: "openai-completions",
        models: [
          {
            id: "qwen-max",
            name: "QWEN-MAX",
            api: "openai-completions",
            input: ["text", "image"],
            contextWindow: 200000,
            maxTokens: 8192,
            reasoning: false,
            cost: null,
          },
        ],
      },
    ]);
  });

  it("a custom provider that is not primary keeps its stored key and does not restart", async () => {
    config = overview("deepseek/deepseek-chat", [
      provider("deepseek", ["deepseek-chat"], "deepseek/deepseek-chat"),
      provider("my-api", ["a", "b"], "deepseek/deepseek-chat"),
    ]);
    await renderLoaded();
    fireEvent.click(screen.getByText("my-api"));
    fireEvent.click(screen.getByRole("button", { name: "编辑" }));
    fireEvent.click(within(dialog()).getByRole("button", { name: "更新" }));
    expect(await screen.findByText("更新成功")).toBeInTheDocument();
    expect(commands()).toEqual(["save_provider"]);
    expect(shell.callsOf("save_provider")[0]).toMatchObject({
      providerName: "my-api",
      baseUrl: "https://my-api.test/v1",
      apiKey: null,
      apiType: "openai-completions",
    });
  });
});

describe("provider cards", () => {
  beforeEach(() => {
    config = overview("qwen/qwen-max", [
      provider("deepseek", ["deepseek-chat", "deepseek-reasoner"], "qwen/qwen-max"),
      provider("qwen", ["qwen-max", "qwen-plus"], "qwen/qwen-max"),
    ]);
  });

  it("only one card is unfolded; applying a model sets it, restarts and reloads; a failure only toasts", async () => {
    await renderLoaded();
    expect(screen.getByText("使用中")).toBeInTheDocument();
    expect(screen.getByText("未使用")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Qwen (通义千问)"));
    expect(screen.getByRole("button", { name: "已应用" })).toBeDisabled();
    fireEvent.click(screen.getByText("DeepSeek"));
    await waitFor(() => expect(screen.queryByRole("button", { name: "已应用" })).toBeNull());

    fireEvent.click(screen.getByText("DEEPSEEK-REASONER"));
    shell.respond("set_primary_model", () => {
      throw "写入失败";
    });
    fireEvent.click(screen.getByRole("button", { name: "切换并应用" }));
    expect(await screen.findByText("切换失败: 写入失败")).toBeInTheDocument();
    expect(commands()).toEqual(["set_primary_model"]);

    shell.respond("set_primary_model", () => "ok");
    const loadsBefore = shell.callsOf("get_ai_config").length;
    fireEvent.click(screen.getByRole("button", { name: "切换并应用" }));
    expect(await screen.findByText("已切换并应用，服务已重启")).toBeInTheDocument();
    expect(shell.callsOf("set_primary_model")[1]).toEqual({ modelId: "deepseek/deepseek-reasoner" });
    expect(commands()).toEqual(["set_primary_model", "set_primary_model", "restart_service"]);
    await waitFor(() => expect(shell.callsOf("get_ai_config").length).toBe(loadsBefore + 1));
  });

  it("deleting the primary provider restarts before the confirmation closes; a failure stays in it", async () => {
    await renderLoaded();
    fireEvent.click(screen.getByText("DeepSeek"));
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    shell.respond("delete_provider", () => {
      throw "拒绝访问";
    });
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    expect(await screen.findByText("删除失败: 拒绝访问")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(commands()).toEqual(["delete_provider"]); // not the primary: no restart

    shell.respond("delete_provider", () => "ok");
    fireEvent.click(screen.getByText("Qwen (通义千问)"));
    await waitFor(() => expect(screen.getAllByRole("button", { name: "删除" })).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    expect(screen.getByText("将删除模型「Qwen (通义千问)」的配置")).toBeInTheDocument();
    const restart = shell.hold("restart_service");
    config = overview(null, [provider("deepseek", ["deepseek-chat"], null)]);
    fireEvent.click(screen.getByRole("button", { name: "确定" }));
    await waitFor(() => expect(shell.callsOf("restart_service")).toHaveLength(1));
    expect(screen.getByRole("alertdialog")).toBeInTheDocument();
    expect(screen.getByText("删除中...")).toBeInTheDocument();
    await act(async () => restart.release());
    await waitFor(() => expect(screen.queryByText("Qwen (通义千问)")).toBeNull());
    expect(shell.callsOf("delete_provider")[1]).toEqual({ providerName: "qwen" });
    expect(await screen.findByText("未设置，请在下方选择")).toBeInTheDocument();
  });
});

describe("a failed restart is shown, never reported as done", () => {
  const qwenPrimary = () => overview("qwen/qwen-max", [provider("qwen", ["qwen-max", "qwen-plus"], "qwen/qwen-max")]);
  it.each([
    [
      "adding the first provider",
      () => overview(null, []),
      () => {
        fireEvent.click(screen.getByRole("button", { name: "添加第一个模型" }));
        fireEvent.click(within(dialog()).getByText("DeepSeek"));
        fireEvent.change(within(dialog()).getByLabelText("API Key"), { target: { value: "sk-new" } });
        fireEvent.click(within(dialog()).getByRole("button", { name: "添加" }));
      },
      "已添加并自动应用模型: DeepSeek V3.2，但服务重启失败: 服务启动超时",
    ],
    [
      "applying another model",
      qwenPrimary,
      () => {
        fireEvent.click(screen.getByText("Qwen (通义千问)"));
        fireEvent.click(screen.getByText("QWEN-PLUS"));
        fireEvent.click(screen.getByRole("button", { name: "切换并应用" }));
      },
      "已切换并应用，但服务重启失败: 服务启动超时",
    ],
    [
      "deleting the primary provider",
      qwenPrimary,
      () => {
        fireEvent.click(screen.getByText("Qwen (通义千问)"));
        fireEvent.click(screen.getByRole("button", { name: "删除" }));
        fireEvent.click(screen.getByRole("button", { name: "确定" }));
      },
      "服务重启失败: 服务启动超时",
    ],
  ])("%s", async (_name, loaded, steps, shown) => {
    config = loaded();
    shell.respond("restart_service", () => {
      throw "服务启动超时";
    });
    await renderLoaded();
    steps();
    expect(await screen.findByRole("alert")).toHaveTextContent(shown);
    expect(screen.queryByText(/服务已重启/)).toBeNull();
    expect(shell.callsOf("restart_service")).toHaveLength(1);
  });
});

describe("connection test", () => {
  it.each([
    [{ success: true, latency_ms: 0, error: null }, "连接成功"],
    [{ success: true, latency_ms: 412, error: null }, "连接成功 · 412ms"],
    [{ success: false, latency_ms: 0, error: "401 Unauthorized" }, "401 Unauthorized"],
    [{ success: false, latency_ms: 0, error: "" }, "连接失败"],
  ])("result %j shows %s", async (result, text) => {
    config = overview("qwen/qwen-max", [provider("qwen", ["qwen-max"], "qwen/qwen-max")]);
    shell.respond("test_ai_connection", () => ({ provider: "qwen", model: "qwen-max", response: null, ...result }));
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: "测试" }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "测试" })).toBeEnabled();
  });

  it("a rejected test shows the rejection text", async () => {
    config = overview("qwen/qwen-max", [provider("qwen", ["qwen-max"], "qwen/qwen-max")]);
    shell.respond("test_ai_connection", () => {
      throw "Veltrane 未安装";
    });
    await renderLoaded();
    fireEvent.click(screen.getByRole("button", { name: "测试" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("Veltrane 未安装");
  });
});
