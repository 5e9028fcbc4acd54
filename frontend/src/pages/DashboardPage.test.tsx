import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { Profiler } from "react";
import DashboardPage from "./DashboardPage";
import { FakeShell, installFakeShell } from "../test/fake-shell";

const STOPPED = { running: false, pid: null, port: 18789, uptime_seconds: null, memory_mb: null, cpu_percent: null };
const RUNNING = { ...STOPPED, running: true, pid: 7, uptime_seconds: 125, memory_mb: 64 };

let shell: FakeShell;
let onNavigate: ReturnType<typeof vi.fn<(page: string) => void>>;

beforeAll(() => {
  MotionGlobalConfig.skipAnimations = true;
});

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  onNavigate = vi.fn<(page: string) => void>();
  shell = installFakeShell()
    .respond("get_service_status", () => RUNNING)
    .respond("get_ai_config", () => ({
      primary_model: "deepseek/deepseek-chat",
      configured_providers: [{ name: "deepseek" }],
    }))
    .respond("get_channels_config", () => [])
    .respond("get_dashboard_url", () => "http://localhost:18789/?token=abc");
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
});

const flush = () => act(async () => {});
const count = (cmd: string) => shell.callsOf(cmd).length;

describe("dashboard", () => {
  it("fetches status, AI and channels at once, then polls the status every 3 s until it goes away", async () => {
    vi.useFakeTimers();
    const { unmount } = render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    expect(shell.calls.map((c) => c.cmd).sort()).toEqual(
      ["get_ai_config", "get_channels_config", "get_service_status"].sort(),
    );
    expect(screen.getByText("veltrane 运行中")).toBeInTheDocument();
    expect(screen.getByText("deepseek-chat")).toBeInTheDocument();
    expect(screen.getByText("AI 服务已就绪")).toBeInTheDocument();
    expect(screen.queryByText("尚未配置 AI 模型")).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
    expect(count("get_service_status")).toBe(3);
    unmount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
    expect(count("get_service_status")).toBe(3);
  });

  it("a poll renders only when what the card shows changes: the uptime by the minute, the memory by 0.1 MB", async () => {
    vi.useFakeTimers();
    let status = { ...RUNNING, uptime_seconds: 120, memory_mb: 64 };
    shell.respond("get_service_status", () => status);
    let commits = 0;
    render(
      <Profiler id="dashboard" onRender={() => void commits++}>
        <DashboardPage onNavigate={onNavigate} />
      </Profiler>,
    );
    await flush();
    expect(screen.getByText("已运行 2 分钟")).toBeInTheDocument();
    const poll = async (next: typeof status) => {
      status = next;
      const before = commits;
      await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
      return commits > before;
    };
    expect(await poll({ ...status, uptime_seconds: 123, pid: 8, memory_mb: 64.04 })).toBe(false);
    expect(await poll({ ...status, uptime_seconds: 179 })).toBe(false);
    expect(await poll({ ...status, uptime_seconds: 180 })).toBe(true);
    expect(screen.getByText("已运行 3 分钟")).toBeInTheDocument();
    expect(await poll({ ...status, memory_mb: 64.5 })).toBe(true);
    expect(screen.getByText("占用内存 64.5 MB")).toBeInTheDocument();
    expect(await poll({ ...status, running: false })).toBe(true);
    expect(screen.getByText("veltrane 已停止")).toBeInTheDocument();
  });

  it.each([
    ["ollama/llama3", ["p"], "llama3", false],
    ["custom/vendor/model-x", ["p"], "vendor/model-x", false],
    ["plain-model", ["p"], "plain-model", false],
    [null, ["p"], "未配置", true],
    ["openai/gpt-4o", [], "gpt-4o", true],
  ])("primary model %s with providers %j shows %s (banner: %s)", async (primary, providers, shown, banner) => {
    shell.respond("get_ai_config", () => ({ primary_model: primary, configured_providers: providers }));
    render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    expect(screen.getByTestId("model-name")).toHaveTextContent(shown);
    expect(screen.queryByText("尚未配置 AI 模型") !== null).toBe(banner);
    if (banner) {
      fireEvent.click(screen.getByRole("button", { name: /去配置/ }));
      expect(onNavigate).toHaveBeenCalledWith("ai");
      expect(screen.getAllByRole("button", { name: /去设置/ })).toHaveLength(2);
    }
  });

  it("a failing AI fetch shows an unknown state with the error, neither ready nor unconfigured", async () => {
    shell.respond("get_ai_config", () => {
      throw "配置文件损坏";
    });
    render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    expect(screen.getByTestId("model-name")).toHaveTextContent("状态未知");
    expect(screen.getByTestId("ai-error")).toHaveTextContent("读取 AI 配置失败: 配置文件损坏");
    expect(screen.queryByText("AI 服务已就绪")).toBeNull();
    expect(screen.queryByText("未知模型")).toBeNull();
    expect(screen.queryByText("尚未配置 AI 模型")).toBeNull();
  });

  it("shows one badge per enabled channel, named by type", async () => {
    shell.respond("get_channels_config", () => [
      { id: "veltrane-lark", channel_type: "feishu", enabled: true, config: {} },
      { id: "qqbot", channel_type: "qqbot", enabled: true, config: {} },
      { id: "telegram", channel_type: "telegram", enabled: true, config: {} },
      { id: "wecom", channel_type: "wecom", enabled: false, config: {} },
      // A type that happens to name an object property is still just a type.
      { id: "odd", channel_type: "constructor", enabled: true, config: {} },
    ]);
    render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    expect(screen.getByTestId("channel-summary")).toHaveTextContent("已启用 4 个渠道");
    for (const name of ["飞书", "QQ", "telegram", "constructor"]) {
      expect(screen.getByText(name)).toBeInTheDocument();
    }
    expect(screen.queryByText("企业微信")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "消息渠道" }));
    expect(onNavigate).toHaveBeenCalledWith("channels");
  });

  it("stop calls the service, then fetches the status; a failed start is shown with its error", async () => {
    let status: typeof RUNNING | typeof STOPPED = RUNNING;
    shell
      .respond("get_service_status", () => status)
      .respond("stop_service", () => {
        status = STOPPED;
        return "已停止";
      })
      .respond("start_service", () => {
        throw "端口被占用";
      });
    render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    fireEvent.click(screen.getByTitle("停止服务"));
    await flush();
    expect(shell.calls.map((c) => c.cmd).slice(-2)).toEqual(["stop_service", "get_service_status"]);
    expect(screen.getByText("veltrane 已停止")).toBeInTheDocument();
    expect(screen.queryByText("打开 Dashboard")).toBeNull();

    fireEvent.click(screen.getByTitle("启动服务"));
    await flush();
    expect(console.error).toHaveBeenCalledWith("启动失败:", "端口被占用");
    expect(screen.getByRole("alert")).toHaveTextContent("启动失败: 端口被占用");
    expect(screen.getByTitle("启动服务")).not.toBeDisabled();
  });

  it("opens the dashboard address; without one it opens the local gateway through the desktop handler", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    const button = screen.getByRole("button", { name: /打开 Dashboard/ });
    expect(button).toHaveAttribute("title", "打开 Web Dashboard");
    fireEvent.click(button);
    await flush();
    expect(shell.callsOf("plugin:shell|open")).toEqual([
      { path: "http://localhost:18789/?token=abc", with: undefined },
    ]);
    expect(open).not.toHaveBeenCalled();

    shell.respond("get_dashboard_url", () => {
      throw "no config";
    });
    fireEvent.click(button);
    await flush();
    expect(console.error).toHaveBeenCalledWith("打开 Dashboard 失败:", "no config");
    // A window.open after the awaited call would not count as the user's click in the window.
    expect(shell.callsOf("plugin:shell|open")).toEqual([
      { path: "http://localhost:18789/?token=abc", with: undefined },
      { path: "http://localhost:18789", with: undefined },
    ]);
    expect(open).not.toHaveBeenCalled();

    // Only when the desktop handler refuses too is the page's own window.open tried.
    shell.respond("plugin:shell|open", () => {
      throw "xdg-open: not found";
    });
    fireEvent.click(button);
    await flush();
    expect(open).toHaveBeenCalledWith("http://localhost:18789", "_blank");
  });

  it("outside the shell it makes no call and shows the empty summaries", async () => {
    shell.uninstall();
    render(<DashboardPage onNavigate={onNavigate} />);
    await flush();
    expect(shell.calls).toEqual([]);
    expect(screen.getByTestId("model-name")).toHaveTextContent("未配置");
    expect(screen.getByTestId("channel-summary")).toHaveTextContent("未启用任何渠道");
    expect(screen.getByText("veltrane 已停止")).toBeInTheDocument();
  });
});
