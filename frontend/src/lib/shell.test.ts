import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell, installFakeShell } from "../test/fake-shell";
import {
  NOT_IN_SHELL_MESSAGE,
  api,
  getAppVersion,
  invoke,
  invokeLogged,
  isInsideShell,
  listenEvent,
  openUrl,
} from "./shell";
import { logStore } from "./logger";

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

let shell: FakeShell;

beforeEach(() => {
  localStorage.clear();
  logStore.clear();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  shell = installFakeShell();
});

afterEach(() => {
  shell.uninstall();
});

describe("outside the shell", () => {
  beforeEach(() => shell.uninstall());

  it("isInsideShell is false and invokeLogged throws before any call or log line", async () => {
    expect(isInsideShell()).toBe(false);
    await expect(invokeLogged("get_service_status")).rejects.toThrow(NOT_IN_SHELL_MESSAGE);
    await expect(api.getServiceStatus()).rejects.toThrow(NOT_IN_SHELL_MESSAGE);
    expect(shell.calls).toEqual([]);
    expect(logStore.getAll()).toEqual([]);
  });

  it("plain invoke rejects instead of throwing synchronously", async () => {
    const pending = invoke("get_config");
    await expect(pending).rejects.toBeInstanceOf(Error);
  });
});

describe("invokeLogged inside the shell", () => {
  it("logs the call and the response and returns the result", async () => {
    const status = { running: true, pid: 42, port: 18789 };
    shell.respond("get_service_status", () => status);

    expect(isInsideShell()).toBe(true);
    await expect(invokeLogged("get_service_status")).resolves.toEqual(status);

    const lines = logStore.getAll();
    expect(lines.map((l) => [l.module, l.level, l.message])).toEqual([
      ["API", "debug", "📡 调用 API: get_service_status"],
      ["API", "debug", "✅ API 响应: get_service_status"],
    ]);
    expect(lines[1].args).toEqual([status]);
  });

  it("rethrows the bare error text unchanged and logs it", async () => {
    shell.respond("start_service", () => {
      throw "服务已在运行中";
    });

    const error = await invokeLogged("start_service").catch((e: unknown) => e);
    expect(error).toBe("服务已在运行中");

    const last = logStore.getAll().at(-1)!;
    expect([last.level, last.message, last.args]).toEqual([
      "error",
      "❌ API 错误: start_service",
      ["服务已在运行中"],
    ]);
  });
});

describe("invokeLogged keeps secrets out of the log", () => {
  const SECRETS = ["sk-live-123", "wecom-secret", "dd-secret", "gw-token-9", "env-value-7", "qq-secret"];
  it.each([
    ["save_provider", { providerName: "deepseek", baseUrl: "https://d.test", apiKey: "sk-live-123", apiType: "x", models: [{ id: "m", maxTokens: 8192 }] }, "ok"],
    [
      "save_channel_config",
      { channel: { id: "wecom", channel_type: "wecom", enabled: true, config: { bot: { botId: "b1", secret: "wecom-secret" } } } },
      "ok",
    ],
    ["save_env_value", { key: "OPENAI_API_KEY", value: "env-value-7" }, "ok"],
    ["get_env_value", { key: "DEEPSEEK_API_KEY" }, "env-value-7"],
    [
      "get_channels_config",
      {},
      [
        { id: "ddingtalk", channel_type: "ddingtalk", enabled: true, config: { clientId: "cid", clientSecret: "dd-secret" } },
        { id: "qqbot", channel_type: "qqbot", enabled: true, config: { appId: "1", appSecret: "qq-secret" } },
      ],
    ],
    [
      "get_config",
      {},
      {
        gateway: { port: 18789, auth: { mode: "token", token: "gw-token-9" } },
        env: { vars: { OPENAI_API_KEY: "env-value-7" } },
        models: { providers: { deepseek: { apiKey: "sk-live-123", baseUrl: "https://d.test" } } },
      },
    ],
    ["get_dashboard_url", {}, "http://127.0.0.1:18789/?token=gw-token-9"],
  ])("%s", async (cmd, args, result) => {
    let received: unknown;
    shell.respond(cmd, (a) => {
      received = a;
      return result;
    });
    await expect(invokeLogged(cmd, args)).resolves.toEqual(result);
    // The command itself and its caller see the real values.
    expect(received).toEqual(args);

    const logged = JSON.stringify(logStore.getAll().map((e) => e.args));
    for (const secret of SECRETS) expect(logged).not.toContain(secret);
    expect(logged).toContain("******");
  });

  it("keeps what is not secret readable", async () => {
    shell.respond("save_provider", () => "ok");
    await invokeLogged("save_provider", {
      providerName: "deepseek",
      apiKey: null,
      models: [{ id: "deepseek-chat", maxTokens: 8192 }],
    });
    expect(logStore.getAll()[0].args).toEqual([
      { providerName: "deepseek", apiKey: null, models: [{ id: "deepseek-chat", maxTokens: 8192 }] },
    ]);
  });
});

describe("api", () => {
  const model = { id: "m", name: "M" };
  const channel = { id: "telegram", channel_type: "telegram", enabled: true, config: {} };
  // method, positional arguments, command, argument object the shell receives
  const table: Array<[keyof typeof api, unknown[], string, Record<string, unknown>]> = [
    ["getServiceStatus", [], "get_service_status", {}],
    ["startService", [], "start_service", {}],
    ["stopService", [], "stop_service", {}],
    ["restartService", [], "restart_service", {}],
    ["getLogs", [200], "get_logs", { lines: 200 }],
    ["clearServiceLogs", [], "clear_service_logs", {}],
    ["getSystemInfo", [], "get_system_info", {}],
    ["checkVeltraneInstalled", [], "check_veltrane_installed", {}],
    ["getVeltraneVersion", [], "get_veltrane_version", {}],
    ["getConfig", [], "get_config", {}],
    ["saveConfig", [{ a: 1 }], "save_config", { config: { a: 1 } }],
    ["getEnvValue", ["K"], "get_env_value", { key: "K" }],
    ["saveEnvValue", ["K", "V"], "save_env_value", { key: "K", value: "V" }],
    ["getAIProviders", [], "get_ai_providers", {}],
    ["getOfficialProviders", [], "get_official_providers", {}],
    ["getAIConfig", [], "get_ai_config", {}],
    [
      "saveProvider",
      ["p", "https://example.invalid/v1", "sk", "openai-completions", [model]],
      "save_provider",
      {
        providerName: "p",
        baseUrl: "https://example.invalid/v1",
        apiKey: "sk",
        apiType: "openai-completions",
        models: [model],
      },
    ],
    ["deleteProvider", ["p"], "delete_provider", { providerName: "p" }],
    ["setPrimaryModel", ["p/m"], "set_primary_model", { modelId: "p/m" }],
    ["addAvailableModel", ["p/m"], "add_available_model", { modelId: "p/m" }],
    ["removeAvailableModel", ["p/m"], "remove_available_model", { modelId: "p/m" }],
    ["getChannelsConfig", [], "get_channels_config", {}],
    ["saveChannelConfig", [channel], "save_channel_config", { channel }],
    ["runDoctor", [], "run_doctor", {}],
    ["testAIConnection", [], "test_ai_connection", {}],
    ["testChannel", ["slack"], "test_channel", { channelType: "slack" }],
  ];

  it("has exactly the 26 methods", () => {
    expect(Object.keys(api).sort()).toEqual(table.map(([m]) => m).sort());
  });

  it.each(table)("%s calls %s with its argument keys", async (method, args, cmd, expected) => {
    shell.respond(cmd, () => "ok");
    const call = api[method] as (...a: unknown[]) => Promise<unknown>;
    await expect(call(...args)).resolves.toBe("ok");
    expect(shell.calls).toEqual([{ cmd, args: expected }]);
    expect(logStore.getAll().map((l) => l.message)).toEqual([
      `📡 调用 API: ${cmd}`,
      `✅ API 响应: ${cmd}`,
    ]);
  });

  it("getLogs without a count leaves lines to the back end's default", async () => {
    shell.respond("get_logs", () => []);
    await api.getLogs();
    expect(JSON.parse(JSON.stringify(shell.callsOf("get_logs")[0]))).toEqual({});
  });
});

describe("plugin helpers", () => {
  it("getAppVersion reads plugin:app|version", async () => {
    await expect(getAppVersion()).resolves.toBe("2.6.1");
    expect(shell.calls.map((c) => c.cmd)).toEqual(["plugin:app|version"]);
  });

  it("openUrl goes through plugin:shell|open with path and with", async () => {
    await openUrl("https://example.invalid/docs");
    await openUrl("mailto:a@example.invalid", "thunderbird");
    expect(shell.callsOf("plugin:shell|open")).toEqual([
      { path: "https://example.invalid/docs", with: undefined },
      { path: "mailto:a@example.invalid", with: "thunderbird" },
    ]);
  });
});

describe("listenEvent", () => {
  it("delivers events with their payload and unsubscribes on both sides", async () => {
    const seen: unknown[] = [];
    const stop = listenEvent<{ progress: number }>("install-progress", (e) => seen.push(e));
    await flush();

    const [listenArgs] = shell.callsOf("plugin:event|listen");
    expect(listenArgs).toMatchObject({ event: "install-progress", target: { kind: "Any" } });
    const [[eventId]] = [...shell.listeners];

    shell.emit("install-progress", { progress: 40 });
    shell.emit("install-log", "other event");
    expect(seen).toEqual([{ event: "install-progress", id: eventId, payload: { progress: 40 } }]);

    stop();
    stop(); // a second call is harmless
    await flush();
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([{ event: "install-progress", eventId }]);
    expect(shell.unregistered).toEqual([listenArgs.handler]);
    expect(shell.listeners.size).toBe(0);

    shell.emit("install-progress", { progress: 80 });
    expect(seen).toHaveLength(1);
  });

  it("unsubscribing before listen answered still removes the listener and never calls the handler", async () => {
    const gate = shell.hold("plugin:event|listen");
    const handler = vi.fn();
    const stop = listenEvent("feishu-install-log", handler);
    await flush();
    stop(); // the component went away; the shell has not answered yet
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([]);

    gate.release();
    await flush();

    const eventId = 100;
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([
      { event: "feishu-install-log", eventId },
    ]);
    expect(shell.unregistered).toEqual([shell.callsOf("plugin:event|listen")[0].handler]);
    expect(shell.listeners.size).toBe(0);
    shell.emit("feishu-install-log", "late line");
    expect(handler).not.toHaveBeenCalled();
  });

  it("a refused listen drops the callback and logs instead of failing loudly", async () => {
    shell.respond("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    const stop = listenEvent("install-log", () => {});
    await flush();
    expect(shell.unregistered).toHaveLength(1);
    expect(shell.callbacks.size).toBe(0);
    expect(logStore.getAll().at(-1)).toMatchObject({ level: "error", module: "API" });
    stop();
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([]);
  });
});
