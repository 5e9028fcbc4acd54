import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { createLogger, logStore } from "../../lib/logger";
import { installFakeShell } from "../../test/fake-shell";
import AppLogViewer from "./AppLogViewer";

const service = createLogger("Service");
const config = createLogger("Config");
const custom = createLogger("Plugins");

let savedTz: string | undefined;

beforeEach(() => {
  for (const m of ["log", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  logStore.clear();
  savedTz = process.env.TZ;
});

afterEach(() => {
  cleanup();
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
  vi.useRealTimers();
});

const rows = () => screen.queryAllByTestId("app-log-row");
const moduleOptions = () =>
  within(screen.getByLabelText("日志模块"))
    .getAllByRole("option")
    .map((o) => o.textContent);

describe("app log viewer", () => {
  it("follows the store, filters by level and module, and renders extra values", () => {
    const circular: Record<string, unknown> = { name: "loop" };
    circular.self = circular;
    service.info("服务已启动", { pid: 7 });
    render(<AppLogViewer />);
    act(() => {
      config.warn("配置缺少字段");
      custom.error("循环对象", circular);
      service.debug("轮询");
    });
    expect(rows()).toHaveLength(4);
    expect(screen.getByText("(4 条)")).toBeInTheDocument();
    expect(moduleOptions()).toEqual(["所有模块", "Service", "Config", "Plugins"]);

    const first = rows()[0];
    expect(first).toHaveTextContent(/^\d{2}:\d{2}:\d{2}\.\d{3}INFO\[Service\]服务已启动/);
    expect(first).toHaveTextContent('"pid": 7');
    expect(first.style.backgroundColor).toBe("rgba(34, 197, 94, 0.1)");
    expect(within(first).getByText("[Service]").style.color).toBe("rgb(96, 165, 250)");
    expect(within(rows()[2]).getByText("[Plugins]").style.color).toBe("rgb(75, 85, 99)");
    expect(rows()[2]).toHaveTextContent("[无法序列化]");

    fireEvent.change(screen.getByLabelText("日志级别"), { target: { value: "warn" } });
    expect(rows().map((r) => r.textContent)).toEqual([expect.stringContaining("配置缺少字段")]);
    fireEvent.change(screen.getByLabelText("日志级别"), { target: { value: "all" } });
    fireEvent.change(screen.getByLabelText("日志模块"), { target: { value: "Service" } });
    expect(rows()).toHaveLength(2);
    expect(screen.getByText("(2 条)")).toBeInTheDocument();

    // Clearing empties the view and the module list; the chosen module stays chosen.
    fireEvent.click(screen.getByTitle("清除日志"));
    expect(screen.getByText("暂无日志")).toBeInTheDocument();
    expect(moduleOptions()).toEqual(["所有模块"]);
    act(() => config.info("新的一行"));
    expect(screen.getByText("暂无日志")).toBeInTheDocument();
    act(() => service.info("又一行"));
    expect(rows()).toHaveLength(1);
    expect((screen.getByLabelText("日志模块") as HTMLSelectElement).value).toBe("Service");
  });

  it("exports only the filtered entries under the UTC date", async () => {
    // 20:30 UTC on 1 March is already 2 March in Shanghai.
    process.env.TZ = "Asia/Shanghai";
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-01T20:30:05.123Z"));
    service.info("普通");
    service.warn("磁盘空间不足", { free_mb: 12 });
    config.warn("无参数警告");

    let exported: Blob | null = null;
    let fileName = "";
    vi.spyOn(URL, "createObjectURL").mockImplementation((blob) => {
      exported = blob as Blob;
      return "blob:logs";
    });
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      fileName = this.download;
    });

    render(<AppLogViewer />);
    fireEvent.change(screen.getByLabelText("日志级别"), { target: { value: "warn" } });
    fireEvent.click(screen.getByTitle("导出日志"));

    expect(fileName).toBe("veltrane-helper-logs-2026-03-01.txt");
    expect(exported!.type).toBe("text/plain");
    expect(await exported!.text()).toBe(
      '[04:30:05] [WARN] [Service] 磁盘空间不足 [{"free_mb":12}]\n[04:30:05] [WARN] [Config] 无参数警告',
    );
  });

  it("inside the shell says where the window saved the export, or why it could not", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => "blob:logs");
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(() => {});
    const shell = installFakeShell();
    try {
      service.info("一行");
      render(<AppLogViewer />);
      await vi.waitFor(() => expect(shell.callsOf("plugin:event|listen")).toHaveLength(1));
      await act(async () => {}); // the subscription settles
      const name = "veltrane-helper-logs-2026-03-01.txt";
      const note = () => screen.queryByTestId("app-log-export-note");

      // Nothing is said before an export, nor for a file of another name.
      act(() => shell.emit("download-finished", { fileName: name, path: "/h/Downloads/x", error: null }));
      expect(note()).toBeNull();
      fireEvent.click(screen.getByTitle("导出日志"));
      act(() => shell.emit("download-finished", { fileName: "other.txt", path: "/h/o", error: null }));
      expect(note()).toBeNull();

      const cases = [
        [{ path: "/home/u/下载/veltrane-helper-logs-2026-03-01 (1).txt", error: null },
         "日志已导出到 /home/u/下载/veltrane-helper-logs-2026-03-01 (1).txt", "status"],
        [{ path: null, error: "无法创建下载目录 /home/u/Downloads: Permission denied" },
         "导出日志失败：无法创建下载目录 /home/u/Downloads: Permission denied", "alert"],
      ] as const;
      for (const [result, text, role] of cases) {
        fireEvent.click(screen.getByTitle("导出日志"));
        expect(note()).toBeNull();
        act(() => shell.emit("download-finished", { fileName: name, ...result }));
        expect(note()).toHaveTextContent(text);
        expect(note()).toHaveAttribute("role", role);
      }
    } finally {
      cleanup(); // unsubscribes through the shell, so before the shell goes
      shell.uninstall();
    }
  });

  it("jumps to the end on every new entry while auto scroll is on, and folds from the header only", () => {
    service.info("一行");
    render(<AppLogViewer />);
    const box = screen.getByTestId("app-log-box");
    let height = 2000;
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => height });
    box.scrollTop = 10; // far up: no distance rule applies here
    height = 2100;
    act(() => service.info("二行"));
    expect(box.scrollTop).toBe(2100);

    fireEvent.click(screen.getByLabelText("自动滚动"));
    box.scrollTop = 10;
    height = 2200;
    act(() => service.info("三行"));
    expect(box.scrollTop).toBe(10);

    fireEvent.change(screen.getByLabelText("日志级别"), { target: { value: "info" } });
    expect(screen.getByTestId("app-log-box")).toBeInTheDocument();
    fireEvent.click(screen.getByText("应用日志"));
    expect(screen.queryByTestId("app-log-box")).toBeNull();
    expect(screen.queryByLabelText("日志级别")).toBeNull();
  });
});
