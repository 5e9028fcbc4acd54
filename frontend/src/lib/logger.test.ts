import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// Each test loads the log module afresh so the store's ids start at 1 and the load-time
// banner can be observed.
async function freshLogger() {
  vi.resetModules();
  return import("./logger");
}

let log: ReturnType<typeof vi.spyOn>;
let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe("loading the log module", () => {
  it("publishes window.logStore and window.setLogLevel and prints the banner", async () => {
    const m = await freshLogger();
    expect(window.logStore).toBe(m.logStore);
    expect(window.setLogLevel).toBe(m.setLogLevel);
    expect(log).toHaveBeenCalledWith(
      '%c🐚 青鹭管家 日志已启用\n%c使用 setLogLevel("debug"|"info"|"warn"|"error") 设置日志级别',
      "color: #a78bfa; font-weight: bold; font-size: 14px",
      "color: #888; font-size: 12px",
    );
  });
});

describe("Logger", () => {
  it("writes the console line with time, module colour and level style, then stores it", async () => {
    const { createLogger, logStore } = await freshLogger();
    vi.useFakeTimers();
    vi.setSystemTime(new Date(2026, 0, 2, 14, 3, 9, 7));
    const extra = { detail: 1 };

    createLogger("AI").info("保存成功", extra);
    createLogger("Other").error("坏了");
    createLogger("Setup").warn("注意");

    expect(log).toHaveBeenLastCalledWith(
      "%c14:03:09.007 %c[AI]%c %c保存成功",
      "color: #666",
      "color: #f472b6; font-weight: bold",
      "",
      "color: #4ade80; font-weight: normal",
      extra,
    );
    expect(error).toHaveBeenCalledWith(
      "%c14:03:09.007 %c[Other]%c %c坏了",
      "color: #666",
      "color: #94a3b8; font-weight: bold",
      "",
      "color: #f87171; font-weight: bold",
    );
    expect(warn).toHaveBeenCalledWith(
      "%c14:03:09.007 %c[Setup]%c %c注意",
      "color: #666",
      "color: #22d3ee; font-weight: bold",
      "",
      "color: #facc15; font-weight: bold",
    );

    const [first] = logStore.getAll();
    expect(first).toEqual({
      id: 1,
      timestamp: new Date(2026, 0, 2, 14, 3, 9, 7),
      level: "info",
      module: "AI",
      message: "保存成功",
      args: [extra],
    });
    expect(first.args[0]).toBe(extra);
  });

  it("each line carries its own time, across and within seconds, minutes and days", async () => {
    const { createLogger } = await freshLogger();
    const logger = createLogger("App");
    vi.useFakeTimers();
    const cases: [Date, string][] = [
      [new Date(2026, 0, 2, 14, 3, 9, 7), "14:03:09.007"],
      [new Date(2026, 0, 2, 14, 3, 9, 999), "14:03:09.999"],
      [new Date(2026, 0, 2, 14, 3, 10, 0), "14:03:10.000"],
      [new Date(2026, 0, 2, 14, 3, 9, 500), "14:03:09.500"],
      [new Date(2026, 0, 2, 23, 59, 59, 999), "23:59:59.999"],
      [new Date(2026, 0, 3, 0, 0, 0, 1), "00:00:00.001"],
      [new Date(2026, 0, 4, 0, 0, 0, 1), "00:00:00.001"],
      [new Date(2026, 0, 4, 0, 0, 0, 2), "00:00:00.002"],
      [new Date(1969, 11, 31, 23, 59, 59, 500), "23:59:59.500"],
    ];
    for (const [when, text] of cases) {
      vi.setSystemTime(when);
      logger.info("x");
      expect(log).toHaveBeenLastCalledWith(`%c${text} %c[App]%c %cx`, "color: #666",
        "color: #a78bfa; font-weight: bold", "", "color: #4ade80; font-weight: normal");
    }
  });

  it("helper methods write their fixed prefixes at their levels", async () => {
    const { createLogger, logStore } = await freshLogger();
    const l = createLogger("App");
    const failure = new Error("x");
    l.apiCall("get_config", { a: 1 });
    l.apiResponse("get_config", 5);
    l.apiError("get_config", failure);
    l.action("点击启动");
    l.state("页面", "dashboard");
    expect(logStore.getAll().map((e) => [e.level, e.message, e.args])).toEqual([
      ["debug", "📡 调用 API: get_config", [{ a: 1 }]],
      ["debug", "✅ API 响应: get_config", [5]],
      ["error", "❌ API 错误: get_config", [failure]],
      ["info", "👆 用户操作: 点击启动", []],
      ["debug", "📊 状态变化: 页面", ["dashboard"]],
    ]);
  });

  it("with LOG_LEVEL warn, debug and info lines reach neither the console nor the store", async () => {
    const { createLogger, logStore } = await freshLogger();
    log.mockClear();
    localStorage.setItem("LOG_LEVEL", "warn");
    const l = createLogger("Testing");
    l.debug("d");
    l.info("i");
    l.warn("w");
    l.error("e");
    expect(log).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledTimes(1);
    expect(logStore.getAll().map((e) => e.message)).toEqual(["w", "e"]);

    // read on every line: lowering it applies at once
    localStorage.setItem("LOG_LEVEL", "info");
    l.info("i2");
    expect(logStore.getAll().map((e) => e.message)).toEqual(["w", "e", "i2"]);
  });

  it("an unknown LOG_LEVEL such as verbose counts as debug", async () => {
    const { createLogger, logStore } = await freshLogger();
    localStorage.setItem("LOG_LEVEL", "verbose");
    createLogger("App").debug("d");
    expect(logStore.getAll().map((e) => e.level)).toEqual(["debug"]);
  });
});

describe("logStore", () => {
  it("keeps the last 500 lines and keeps counting ids", async () => {
    const { createLogger, logStore } = await freshLogger();
    const l = createLogger("App");
    for (let i = 1; i <= 501; i++) l.debug(`line ${i}`);

    const all = logStore.getAll();
    expect(all).toHaveLength(500);
    expect(all[0]).toMatchObject({ id: 2, message: "line 2" });
    expect(all[499]).toMatchObject({ id: 501, message: "line 501" });

    l.debug("next");
    expect(logStore.getAll().at(-1)!.id).toBe(502);
    expect(logStore.getAll()[0].id).toBe(3);
  });

  it("getAll returns a copy", async () => {
    const { createLogger, logStore } = await freshLogger();
    createLogger("App").info("a");
    logStore.getAll().pop();
    expect(logStore.getAll()).toHaveLength(1);
  });

  it("clear notifies subscribers, ids continue, and unsubscribe stops notices", async () => {
    const { createLogger, logStore } = await freshLogger();
    const l = createLogger("App");
    const listener = vi.fn();
    const unsubscribe = logStore.subscribe(listener);

    l.info("one");
    l.info("two");
    expect(listener).toHaveBeenCalledTimes(2);

    logStore.clear();
    expect(listener).toHaveBeenCalledTimes(3);
    expect(logStore.getAll()).toEqual([]);

    l.info("three");
    expect(logStore.getAll().map((e) => e.id)).toEqual([3]);

    unsubscribe();
    l.info("four");
    expect(listener).toHaveBeenCalledTimes(4);
  });
});

describe("setLogLevel", () => {
  it("stores the name unvalidated and prints the confirmation", async () => {
    const { setLogLevel } = await freshLogger();
    setLogLevel("verbose");
    expect(localStorage.getItem("LOG_LEVEL")).toBe("verbose");
    expect(log).toHaveBeenLastCalledWith(
      "%c日志级别已设置为: verbose",
      "color: #4ade80; font-weight: bold",
    );
  });
});
