import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { FakeShell, installFakeShell } from "../../test/fake-shell";
import { logStore } from "../../lib/logger";
import { NOT_IN_SHELL_MESSAGE } from "../../lib/shell";
import type { ServiceStatusCardProps } from "../../components/ServiceStatusCard";
import AdvancedPage from "./AdvancedPage";

const cardProps: ServiceStatusCardProps[] = [];
vi.mock("../../components/ServiceStatusCard", () => ({
  default: (props: ServiceStatusCardProps) => {
    cardProps.push(props);
    return <div data-testid="status-card" />;
  },
}));

const RUNNING = { running: true, pid: 4242, port: 18789, uptime_seconds: 75, memory_mb: 48.5, cpu_percent: null };

let shell: FakeShell;
let logs: string[];

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  cardProps.length = 0;
  logStore.clear();
  logs = [];
  shell = installFakeShell();
  shell
    .respond("get_service_status", () => RUNNING)
    .respond("get_logs", () => logs)
    .respond("clear_service_logs", () => "已清空 2 个日志文件")
    .respond("get_system_info", () => ({
      os: "linux",
      os_version: "12",
      arch: "x86_64",
      veltrane_installed: true,
      veltrane_version: "2026.1.5\n",
      node_version: "v22.11.0",
      config_dir: "/home/u/.veltrane",
    }));
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
});

const lastCard = () => cardProps[cardProps.length - 1];

describe("advanced page inside the shell", () => {
  it("a status poll renders the card only when what it shows changes", async () => {
    let status = { ...RUNNING, uptime_seconds: 120 };
    shell.respond("get_service_status", () => status);
    render(<AdvancedPage />);
    await flush();
    const poll = async (next: typeof status) => {
      status = next;
      const before = cardProps.length;
      await flush(3000);
      return cardProps.length > before;
    };
    expect(await poll({ ...status, uptime_seconds: 150, memory_mb: 48.54 })).toBe(false);
    expect(await poll({ ...status, uptime_seconds: 180 })).toBe(true);
    expect(lastCard().status?.uptime_seconds).toBe(180);
    expect(await poll({ ...status, pid: 4343 })).toBe(true);
    expect(await poll({ ...status, running: false })).toBe(true);
    expect(lastCard().status?.running).toBe(false);
  });

  it("feeds the detailed card, follows the gateway log every 2 s and polls status every 3 s", async () => {
    render(<AdvancedPage />);
    expect(lastCard()).toMatchObject({ status: null, loading: true, variant: "detailed" });
    await flush();
    expect(lastCard()).toMatchObject({ status: RUNNING, loading: false, variant: "detailed" });
    expect(shell.callsOf("get_logs")).toEqual([{ lines: 50 }]);
    expect(screen.getByText("暂无日志，请先启动服务")).toBeInTheDocument();
    expect(screen.getByText("(0 行)")).toBeInTheDocument();

    logs = ["2026 INFO but ERROR here", "a Warning line", "only iNfO mixed", "[info] started"];
    await flush(2000);
    const lines = screen.getAllByTestId("service-log-line");
    expect(lines.map((l) => l.textContent)).toEqual(logs);
    expect(lines.map((l) => l.style.color)).toEqual([
      "rgb(248, 113, 113)",
      "rgb(250, 204, 21)",
      "rgb(75, 85, 99)",
      "rgb(74, 222, 128)",
    ]);
    expect(screen.getByText("(4 行)")).toBeInTheDocument();

    // Status every 3 s and logs every 2 s.
    await flush(4000);
    expect(shell.callsOf("get_service_status")).toHaveLength(3);
    expect(shell.callsOf("get_logs")).toHaveLength(4);

    // Auto refresh off: one last fetch and a fresh status poll, then logs stop, status goes on.
    fireEvent.click(screen.getByLabelText("自动刷新"));
    await flush();
    expect(shell.callsOf("get_logs")).toHaveLength(5);
    const statusCalls = shell.callsOf("get_service_status").length;
    await flush(6000);
    expect(shell.callsOf("get_logs")).toHaveLength(5);
    expect(shell.callsOf("get_service_status")).toHaveLength(statusCalls + 2);

    // The refresh button still fetches; the clear button empties the view.
    fireEvent.click(screen.getByTitle("刷新日志"));
    await flush();
    expect(shell.callsOf("get_logs")).toHaveLength(6);
    fireEvent.click(screen.getByTitle("清空服务日志"));
    await flush();
    expect(shell.callsOf("clear_service_logs")).toEqual([{}]);
    expect(screen.getByText("暂无日志，请先启动服务")).toBeInTheDocument();
  });

  it("draws at most 2000 characters of a long gateway log line, marked where it is cut", async () => {
    // Fifty lines of 64 KiB: drawn whole they held the window for seconds at every change.
    const long = (n: number, word: string) => `${n} ${"x".repeat(65000)} ${word}`;
    logs = Array.from({ length: 50 }, (_, n) => long(n, n === 49 ? "ERROR" : "done"));
    logs[48] = "short INFO line";
    logs[47] = `${"y".repeat(1999)}😀 tail`;
    render(<AdvancedPage />);
    await flush();
    const lines = screen.getAllByTestId("service-log-line");
    expect(lines).toHaveLength(50);
    const total = lines.reduce((sum, l) => sum + (l.textContent ?? "").length, 0);
    expect(total).toBeLessThan(50 * 2010);
    expect(lines[0].textContent).toBe(`0 ${"x".repeat(1998)}…[截断]`);
    expect(lines[48].textContent).toBe("short INFO line");
    // A pair of surrogates is kept whole or left out, never split.
    expect(lines[47].textContent).toBe(`${"y".repeat(1999)}…[截断]`);
    // The colour follows the whole line, also the part that is not drawn.
    expect(lines[49].style.color).toBe("rgb(248, 113, 113)");
  });

  it("never starts a log fetch while the previous one is still pending", async () => {
    const gate = shell.hold("get_logs");
    render(<AdvancedPage />);
    await flush();
    expect(shell.callsOf("get_logs")).toHaveLength(1);

    // Ticks and clicks while the answer is out start nothing new.
    await flush(10000);
    fireEvent.click(screen.getByTitle("刷新日志"));
    await flush();
    expect(shell.callsOf("get_logs")).toHaveLength(1);

    logs = ["late line"];
    gate.release();
    await flush();
    expect(screen.getByText("late line")).toBeInTheDocument();
    // Once answered, the next tick fetches again.
    await flush(2000);
    expect(shell.callsOf("get_logs")).toHaveLength(2);
  });

  it("stops its polls and its log-store subscription when another page is chosen", async () => {
    const listenersBefore = logStore.listeners.size;
    const { unmount } = render(<AdvancedPage />);
    await flush();
    expect(logStore.listeners.size).toBe(listenersBefore + 1);
    unmount();
    const calls = shell.calls.length;
    await flush(10000);
    expect(shell.calls).toHaveLength(calls);
    expect(logStore.listeners.size).toBe(listenersBefore);
  });

  it("keeps a reader who scrolled up in place and follows one at the end", async () => {
    logs = ["line 1"];
    render(<AdvancedPage />);
    await flush();
    const box = screen.getByTestId("service-log-box");
    let scrollHeight = 1000;
    Object.defineProperty(box, "scrollHeight", { configurable: true, get: () => scrollHeight });
    Object.defineProperty(box, "clientHeight", { configurable: true, get: () => 256 });

    // Scrolled well up: a burst of new lines leaves the view where it is.
    box.scrollTop = 300;
    fireEvent.scroll(box);
    logs = ["line 1", "line 2"];
    scrollHeight = 1400;
    await flush(2000);
    expect(box.scrollTop).toBe(300);

    // Back at the end: a burst taller than the follow distance still follows.
    box.scrollTop = 1400 - 256;
    fireEvent.scroll(box);
    logs = ["line 1", "line 2", "line 3"];
    scrollHeight = 2000;
    await flush(2000);
    expect(box.scrollTop).toBe(2000);
  });

  it("shows the system summary and the diagnostics with their log lines", async () => {
    shell.respond("run_doctor", () => [
      { name: "Veltrane 安装", passed: true, message: "Veltrane 已安装", suggestion: null },
      { name: "配置文件", passed: false, message: "配置文件不存在", suggestion: "运行 veltrane 初始化配置" },
    ]);
    render(<AdvancedPage />);
    await flush();
    expect(screen.getByTestId("sysinfo-os")).toHaveTextContent("Linux 12");
    expect(screen.getByTestId("sysinfo-arch")).toHaveTextContent("(x86_64)");
    expect(screen.getByTestId("sysinfo-veltrane")).toHaveTextContent("2026.1.5");
    expect(screen.getByTestId("sysinfo-node")).toHaveTextContent("v22.11.0");
    expect(screen.getByTestId("sysinfo-config-dir")).toHaveTextContent("/home/u/.veltrane");

    expect(screen.getByText('点击"运行诊断"按钮开始检查系统状态')).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "运行诊断" }));
    await flush();
    const panel = screen.getByTestId("diagnostics-panel");
    expect(within(panel).getByText("1 项通过")).toBeInTheDocument();
    expect(within(panel).getByText("1 项失败")).toBeInTheDocument();
    const results = within(panel).getAllByTestId("diagnostic-result");
    expect(results.map((r) => r.textContent)).toEqual([
      "Veltrane 安装Veltrane 已安装",
      "配置文件配置文件不存在💡 运行 veltrane 初始化配置",
    ]);
    expect(shell.callsOf("run_doctor")).toEqual([{}]);

    const testing = logStore.getAll().filter((e) => e.module === "Testing");
    expect(testing.map((e) => e.message)).toEqual([
      "👆 用户操作: 运行系统诊断",
      "开始系统诊断...",
      "诊断完成，共 2 项检查",
      "📊 状态变化: 诊断结果",
    ]);
    expect(testing[3].args).toEqual([{ total: 2, passed: 1, failed: 1 }]);
    // Status, system info and diagnostics leave API lines; the log fetch does not.
    const api = logStore.getAll().filter((e) => e.module === "API").map((e) => e.message);
    expect(api).toContain("📡 调用 API: get_system_info");
    expect(api).toContain("📡 调用 API: run_doctor");
    expect(api.some((m) => m.includes("get_logs"))).toBe(false);
  });
});

describe("advanced page outside the shell", () => {
  it("calls nothing, shows empty values and reports the diagnostics refusal", async () => {
    shell.uninstall();
    render(<AdvancedPage />);
    await flush(7000);
    expect(shell.calls).toEqual([]);
    expect(lastCard()).toMatchObject({ status: null, loading: false });
    expect(screen.getByTestId("sysinfo-os")).toHaveTextContent("--");
    expect(screen.getByTestId("sysinfo-arch")).toHaveTextContent("()");
    expect(screen.getByTestId("sysinfo-veltrane")).toHaveTextContent("未安装");

    fireEvent.click(screen.getByRole("button", { name: "运行诊断" }));
    await flush();
    const [result] = screen.getAllByTestId("diagnostic-result");
    expect(result).toHaveTextContent("诊断执行");
    expect(result).toHaveTextContent(NOT_IN_SHELL_MESSAGE);
    expect(result).toHaveTextContent("💡 请检查 Veltrane 是否正确安装");
    expect(screen.getByText("0 项通过")).toBeInTheDocument();
    expect(logStore.getAll().some((e) => e.message === "诊断执行失败")).toBe(true);
  });
});
