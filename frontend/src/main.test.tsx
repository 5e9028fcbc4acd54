import { describe, expect, it, vi } from "vitest";
import { act } from "@testing-library/react";

describe("loading the front end", () => {
  it("writes the log banner, then the start banner and the hint, then renders into #root", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    const root = document.createElement("div");
    root.id = "root";
    document.body.appendChild(root);

    vi.resetModules();
    await act(async () => {
      await import("./main");
    });

    expect(log.mock.calls.slice(0, 3)).toEqual([
      [
        '%c🐚 青鹭管家 日志已启用\n%c使用 setLogLevel("debug"|"info"|"warn"|"error") 设置日志级别',
        "color: #a78bfa; font-weight: bold; font-size: 14px",
        "color: #888; font-size: 12px",
      ],
      [
        "%c🐚 青鹭管家  启动",
        "background: linear-gradient(135deg, #667eea 0%, #764ba2 100%); color: white; font-size: 16px; padding: 8px 16px; border-radius: 4px; font-weight: bold;",
      ],
      [
        "%c提示: 打开开发者工具 (Cmd+Option+I / Ctrl+Shift+I) 可以查看详细日志",
        "color: #888; font-size: 12px;",
      ],
    ]);
    expect(typeof window.setLogLevel).toBe("function");
    expect(window.logStore).toBeDefined();
    expect(root.childElementCount).toBeGreaterThan(0);
    root.remove();
  });
});
