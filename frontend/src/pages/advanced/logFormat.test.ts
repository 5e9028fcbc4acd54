import { describe, expect, it } from "vitest";
import type { LogEntry } from "../../lib/logger";
import { exportLine } from "./logFormat";

const at = new Date(2026, 2, 1, 9, 5, 7, 123);
const entry = (args: unknown[]): LogEntry =>
  ({ id: 1, timestamp: at, level: "error", module: "API", message: "❌ API 错误: start_service", args }) as LogEntry;

describe("exported log lines", () => {
  it.each([
    ["an error, alone", [new Error("端口被占用")], '["Error: 端口被占用"]'],
    ["an error inside an object", [{ cause: new TypeError("bad") }], '[{"cause":"TypeError: bad"}]'],
    ["plain values as JSON", ["服务已在运行中", { code: 2 }], '["服务已在运行中",{"code":2}]'],
  ])("%s", (_name, args, json) => {
    expect(exportLine(entry(args))).toBe(`[09:05:07] [ERROR] [API] ❌ API 错误: start_service ${json}`);
  });
});
