import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { Profiler, useEffect } from "react";
import { MotionGlobalConfig } from "motion/react";
import App from "./App";
import { logStore } from "./lib/logger";
import { FakeShell, installFakeShell } from "./test/fake-shell";

// The pages are stand-ins here: the root is tested on its own, and the real set-up wizard
// would start an installation as soon as it is shown.
const mounts: Record<string, number> = {};
const renders: Record<string, number> = {};
function stubPage(name: string) {
  return function Stub(props: Record<string, unknown>) {
    renders[name] = (renders[name] ?? 0) + 1;
    useEffect(() => {
      mounts[name] = (mounts[name] ?? 0) + 1;
    }, []);
    return (
      <div data-testid={`page-${name}`}>
        {typeof props.onComplete === "function" && (
          <button onClick={props.onComplete as () => void}>向导完成</button>
        )}
      </div>
    );
  };
}
vi.mock("./pages/SetupWizard", () => ({ default: stubPage("wizard") }));
vi.mock("./pages/DashboardPage", () => ({ default: stubPage("dashboard") }));
vi.mock("./pages/ai/AIConfig", () => ({ default: stubPage("ai") }));
vi.mock("./pages/channels/ChannelsPage", () => ({ default: stubPage("channels") }));
vi.mock("./pages/advanced/AdvancedPage", () => ({ default: stubPage("advanced") }));
vi.mock("./pages/SettingsPage", () => ({ default: stubPage("settings") }));
vi.mock("./pages/HelpPage", () => ({ default: stubPage("help") }));

const READY = { ready: true, node_installed: true, node_version: "v22.16.0", node_version_ok: true };
const STOPPED = { running: false, pid: null, port: 18789, uptime_seconds: null, memory_mb: null, cpu_percent: null };
const RUNNING = { ...STOPPED, running: true, pid: 42, uptime_seconds: 90, memory_mb: 12.5 };
const NO_UPDATE = { update_available: false, current_version: null, latest_version: null, error: null };

let shell: FakeShell;

beforeAll(() => {
  // Banners leave at once instead of after their slide-out.
  MotionGlobalConfig.skipAnimations = true;
});

beforeEach(() => {
  for (const k of Object.keys(mounts)) delete mounts[k];
  for (const k of Object.keys(renders)) delete renders[k];
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  logStore.clear();
  shell = installFakeShell()
    .respond("check_environment", () => READY)
    .respond("get_service_status", () => STOPPED)
    .respond("check_veltrane_update", () => NO_UPDATE)
    .respond("plugin:updater|check", () => {
      throw "应用自动更新尚未实现（plugin:updater|check）";
    });
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
});

const messages = (level?: string) =>
  logStore.getAll().filter((e) => !level || e.level === level).map((e) => e.message);
const cmds = () => shell.calls.map((c) => c.cmd);
const count = (cmd: string) => shell.callsOf(cmd).length;
const flush = () => act(async () => {});
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe("start-up", () => {
  it("shows the splash, then the main layout; runs the status poll and both update checks on time", async () => {
    vi.useFakeTimers();
    render(<App />);
    expect(screen.getByText("正在启动...")).toBeInTheDocument();
    await flush();
    expect(screen.getByTestId("page-dashboard")).toBeInTheDocument();
    expect(screen.queryByText("正在启动...")).toBeNull();
    expect(count("check_environment")).toBe(1);
    expect(count("get_service_status")).toBe(1);
    expect(messages("info")).toEqual(
      expect.arrayContaining(["🐚 App 组件已挂载", "开始检查系统环境...", "环境检查完成"]),
    );

    await advance(1999);
    expect(count("check_veltrane_update")).toBe(0);
    await advance(1);
    expect(count("check_veltrane_update")).toBe(1);
    expect(messages("info")).toContain("更新检查结果");

    await advance(1999);
    expect(count("plugin:updater|check")).toBe(0);
    await advance(1);
    expect(count("plugin:updater|check")).toBe(1);
    expect(count("get_service_status")).toBe(2); // once at mount, once at 3 s

    // The updater answers an error in this build: a debug line, never a banner.
    expect(messages("debug")).toContain("应用更新检测失败");
    expect(screen.queryByTestId("app-update-banner")).toBeNull();
    expect(screen.queryByTestId("agent-update-banner")).toBeNull();
    expect(messages("error")).toEqual([]);

    await advance(30 * 60 * 1000 - 4000);
    expect(count("plugin:updater|check")).toBe(2);
    expect(count("check_veltrane_update")).toBe(1);
  });

  it("an environment that is not ready shows the wizard; its completion checks again", async () => {
    let ready = false;
    shell.respond("check_environment", () => ({ ...READY, ready }));
    render(<App />);
    expect(await screen.findByTestId("page-wizard")).toBeInTheDocument();
    expect(screen.queryByRole("navigation")).toBeNull();

    ready = true;
    fireEvent.click(screen.getByText("向导完成"));
    expect(await screen.findByTestId("page-dashboard")).toBeInTheDocument();
    expect(messages("info")).toContain("安装向导完成");
    expect(count("check_environment")).toBe(2);
  });

  it("a failed environment check leads to the main layout, not the wizard", async () => {
    shell.respond("check_environment", () => {
      throw "boom";
    });
    render(<App />);
    expect(await screen.findByTestId("page-dashboard")).toBeInTheDocument();
    expect(mounts.wizard).toBeUndefined();
    expect(messages("error")).toContain("环境检查失败");
  });

  it("outside the shell: main layout, no pill, no command call, no version", async () => {
    shell.uninstall();
    render(<App />);
    expect(await screen.findByTestId("page-dashboard")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: /高级/ }));
    expect(screen.getByTestId("page-advanced")).toBeInTheDocument();
    expect(screen.queryByTestId("service-pill")).toBeNull();
    expect(screen.queryByTestId("app-version")).toBeNull();
    expect(shell.calls).toEqual([]);
    expect(messages("warn")).toHaveLength(1);
  });
});

describe("main layout", () => {
  it("switches pages, re-creating each, with the right header and a pill off the dashboard", async () => {
    render(<App />);
    await screen.findByTestId("page-dashboard");
    expect(await screen.findByTestId("app-version")).toHaveTextContent("v2.6.1");
    expect(screen.getByText("服务状态与快捷操作")).toBeInTheDocument();
    expect(screen.queryByTestId("service-pill")).toBeNull();

    const nav = screen.getByRole("navigation");
    const go = (label: string) => fireEvent.click(within(nav).getByRole("button", { name: label }));
    const cases: Array<[string, string, string, string | null]> = [
      ["AI 配置", "ai", "AI 模型配置", "配置 AI 提供商和模型"],
      ["消息渠道", "channels", "消息渠道", "配置 飞书 QQ 企业微信 钉钉等"],
      ["高级", "advanced", "高级", "服务详情、实时日志与系统信息"],
      ["设置", "settings", "设置", null],
      ["使用帮助", "help", "使用帮助", "支持指南、视频教程与联系方式"],
    ];
    for (const [label, id, title, description] of cases) {
      go(label);
      expect(screen.getByTestId(`page-${id}`)).toBeInTheDocument();
      const header = screen.getByRole("banner");
      expect(within(header).getByRole("heading")).toHaveTextContent(title);
      if (description) expect(within(header).getByText(description)).toBeInTheDocument();
      expect(within(header).getByTestId("service-pill")).toHaveTextContent("已停止");
    }
    go("概览");
    expect(screen.queryByTestId("service-pill")).toBeNull();
    expect(mounts.dashboard).toBe(2);
    expect(screen.getByRole("button", { name: "概览" })).toHaveAttribute("aria-current", "page");
    const switches = logStore.getAll().filter((e) => e.message === "👆 用户操作: 页面切换");
    expect(switches.at(-1)?.args).toEqual([{ from: "help", to: "dashboard" }]);
  });

  it("the header pill starts the service and polls once; a failed stop is logged and shown", async () => {
    let status: typeof STOPPED | typeof RUNNING = STOPPED;
    shell
      .respond("start_service", () => {
        status = RUNNING;
        return "ok";
      })
      .respond("stop_service", () => {
        throw "端口仍被占用";
      })
      .respond("get_service_status", () => status);
    render(<App />);
    await screen.findByTestId("page-dashboard");
    fireEvent.click(screen.getByRole("button", { name: "AI 配置" }));
    const pill = screen.getByTestId("service-pill");
    fireEvent.click(within(pill).getByTitle("启动服务"));
    await flush();
    expect(cmds().slice(-2)).toEqual(["start_service", "get_service_status"]);
    expect(pill).toHaveTextContent("运行中");

    fireEvent.click(within(pill).getByTitle("停止服务"));
    await flush();
    expect(messages("error")).toContain("停止服务失败");
    expect(screen.getByRole("alert")).toHaveTextContent("停止服务失败: 端口仍被占用");
    expect(within(pill).getByTitle("停止服务")).not.toBeDisabled();
  });
});

describe("status poll", () => {
  it("renders the page only for the page: a changed status reaches the header pill alone", async () => {
    vi.useFakeTimers();
    let status: typeof STOPPED | typeof RUNNING = STOPPED;
    shell.respond("get_service_status", () => status);
    render(<App />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "AI 配置" }));
    await flush();
    const before = renders.ai;
    await advance(9000);
    expect(count("get_service_status")).toBe(4);
    status = RUNNING;
    await advance(3000);
    expect(screen.getByTestId("service-pill")).toHaveTextContent("运行中");
    expect(renders.ai).toBe(before);
  });

  it("a running gateway whose uptime alone grows renders nothing; a stop reaches the pill", async () => {
    vi.useFakeTimers();
    let status: typeof STOPPED | typeof RUNNING = { ...RUNNING };
    shell.respond("get_service_status", () => status);
    let commits = 0;
    render(
      <Profiler id="app" onRender={() => void commits++}>
        <App />
      </Profiler>,
    );
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "AI 配置" }));
    await flush();
    expect(screen.getByTestId("service-pill")).toHaveTextContent("运行中");
    await advance(4500); // past both update checks, whose answers are state of their own
    const before = commits;
    for (let i = 1; i <= 4; i++) {
      status = { ...RUNNING, uptime_seconds: RUNNING.uptime_seconds + 3 * i, memory_mb: 12.5 + i };
      await advance(3000);
    }
    expect(count("get_service_status")).toBe(6);
    expect(commits).toBe(before);
    status = { ...STOPPED };
    await advance(3000);
    expect(screen.getByTestId("service-pill")).toHaveTextContent("已停止");
  });
});

describe("update banners", () => {
  it("the agent banner offers the update, shows a failure, and closes", async () => {
    vi.useFakeTimers();
    shell
      .respond("check_veltrane_update", () => ({
        update_available: true,
        current_version: "2026.1.0",
        latest_version: "2026.2.0",
        error: null,
      }))
      .respond("update_veltrane", () => {
        throw "npm 失败";
      });
    render(<App />);
    await advance(2000);
    const banner = screen.getByTestId("agent-update-banner");
    expect(banner).toHaveTextContent("发现新版本 Veltrane 2026.2.0");
    expect(banner).toHaveTextContent("当前版本: 2026.1.0");
    fireEvent.click(within(banner).getByRole("button", { name: /立即更新/ }));
    await flush();
    expect(count("update_veltrane")).toBe(1);
    expect(banner).toHaveTextContent("更新过程中发生错误");
    expect(within(banner).queryByRole("button", { name: /立即更新/ })).toBeNull();
    fireEvent.click(within(banner).getByRole("button", { name: "关闭" }));
    await advance(1000);
    expect(screen.queryByTestId("agent-update-banner")).toBeNull();
  });

  it("a successful agent update re-checks the environment and hides the banner after 3 s", async () => {
    vi.useFakeTimers();
    shell
      .respond("check_veltrane_update", () => ({ ...NO_UPDATE, update_available: true, latest_version: "2" }))
      .respond("update_veltrane", () => ({ success: true, message: "Veltrane 已更新至最新版本", error: null }));
    render(<App />);
    await advance(2000);
    fireEvent.click(screen.getByRole("button", { name: /立即更新/ }));
    await flush();
    expect(screen.getByTestId("agent-update-banner")).toHaveTextContent("Veltrane 已更新至最新版本");
    expect(count("check_environment")).toBe(2);
    await advance(3500);
    expect(screen.queryByTestId("agent-update-banner")).toBeNull();
  });

  // The download stays open until the test ends it, so each progress text can be seen.
  function heldDownload() {
    let send: (message: unknown) => void = () => {};
    let finish: (error?: string) => void = () => {};
    shell.respond("plugin:updater|download_and_install", (args) => {
      const id = Number(String(args.onEvent).split(":")[1]);
      send = (message) => shell.callbacks.get(id)?.({ message, index: 0 });
      return new Promise((resolve, reject) => {
        finish = (error) => (error ? reject(error) : resolve(null));
      });
    });
    return {
      send: (message: unknown) => act(async () => send(message)),
      finish: (error?: string) => act(async () => finish(error)),
    };
  }

  it("the application banner follows the download and offers the update again after a failure", async () => {
    vi.useFakeTimers();
    shell.respond("plugin:updater|check", () => ({ rid: 7, version: "2.7.0", currentVersion: "2.6.1" }));
    const download = heldDownload();
    render(<App />);
    await advance(4000);
    const banner = screen.getByTestId("app-update-banner");
    expect(banner).toHaveTextContent("发现青鹭管家新版本 2.7.0");
    expect(banner).toHaveTextContent("当前版本: 2.6.1");
    expect(messages("info")).toContain("发现应用新版本");

    fireEvent.click(within(banner).getByRole("button", { name: /立即更新/ }));
    await flush();
    expect(shell.callsOf("plugin:updater|download_and_install")[0]).toMatchObject({ rid: 7 });
    expect(banner).toHaveTextContent("正在下载...");
    expect(within(banner).getByRole("button", { name: "关闭" })).toBeDisabled();
    await download.send({ event: "Started", data: { contentLength: 0 } });
    await download.send({ event: "Progress", data: { chunkLength: 5 * 1024 } });
    await download.send({ event: "Progress", data: { chunkLength: 5 * 1024 } });
    expect(banner).toHaveTextContent("已下载 10 KB");

    await download.finish("签名无效");
    expect(messages("error")).toContain("更新安装失败");
    expect(banner).toHaveTextContent("更新安装失败: 签名无效");
    expect(within(banner).getByRole("button", { name: /立即更新/ })).not.toBeDisabled();
    expect(banner).toHaveTextContent("当前版本: 2.6.1");
    expect(count("plugin:process|restart")).toBe(0);
  });

  it("a finished download relaunches the application", async () => {
    vi.useFakeTimers();
    shell
      .respond("plugin:updater|check", () => ({ rid: 1, version: "2.7.0", currentVersion: "2.6.1" }))
      .respond("plugin:process|restart", () => null);
    const download = heldDownload();
    render(<App />);
    await advance(4000);
    fireEvent.click(screen.getByRole("button", { name: /立即更新/ }));
    await flush();
    const banner = screen.getByTestId("app-update-banner");
    await download.send({ event: "Started", data: { contentLength: 2 * 1024 * 1024 } });
    expect(banner).toHaveTextContent("正在下载 0 / 2.0 MB");
    await download.send({ event: "Progress", data: { chunkLength: 1024 * 1024 } });
    expect(banner).toHaveTextContent("正在下载 1.0 / 2.0 MB");
    await download.send({ event: "Finished" });
    expect(banner).toHaveTextContent("正在安装...");
    await download.finish();
    expect(banner).toHaveTextContent("安装完成，即将重启...");
    expect(count("plugin:process|restart")).toBe(1);
  });
});
