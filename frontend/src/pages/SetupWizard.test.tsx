import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import SetupWizard from "./SetupWizard";
import { FakeShell, installFakeShell } from "../test/fake-shell";
import type { EnvironmentStatus } from "./setup/model";

const REGISTRY = "https://registry.npmmirror.com/";

function env(overrides: Partial<EnvironmentStatus> = {}): EnvironmentStatus {
  return {
    node_installed: false,
    node_version: null,
    node_version_ok: false,
    git_installed: false,
    veltrane_installed: false,
    qq_plugin_installed: false,
    wecom_plugin_installed: false,
    ddingtalk_plugin_installed: false,
    veltrane_version: null,
    config_dir_exists: false,
    ready: false,
    ...overrides,
  };
}

const READY = env({
  node_installed: true,
  node_version: "v22.16.0",
  node_version_ok: true,
  git_installed: true,
  veltrane_installed: true,
  qq_plugin_installed: true,
  wecom_plugin_installed: true,
  ddingtalk_plugin_installed: true,
  config_dir_exists: true,
  ready: true,
});

let shell: FakeShell;

beforeEach(() => {
  for (const level of ["log", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
  shell = installFakeShell();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
});

/** Answers check_environment with the given statuses in turn (the last one repeats). */
function checksAnswer(...answers: Array<EnvironmentStatus | Error>) {
  let i = 0;
  shell.respond("check_environment", () => {
    const answer = answers[Math.min(i++, answers.length - 1)];
    if (answer instanceof Error) throw answer.message;
    return answer;
  });
}

function emit(event: string, payload: unknown) {
  act(() => shell.emit(event, payload));
}

function progress(step: string, pct: number, message: string, error: string | null = null) {
  emit("install-progress", { step, progress: pct, message, error });
}

function row(key: string) {
  return screen.getByTestId(`component-${key}`);
}

async function startWizard(onComplete = vi.fn()) {
  render(<SetupWizard onComplete={onComplete} />);
  fireEvent.click(screen.getByRole("button", { name: "我已阅读并理解，确认安装" }));
  return onComplete;
}

const appCalls = () => shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));

describe("set-up wizard", () => {
  it("opens on the disclaimer with the fixed footer, whatever the application version", () => {
    shell.respond("plugin:app|version", () => "9.9.9");
    render(<SetupWizard onComplete={vi.fn()} />);
    expect(screen.getByText("重要提示与免责声明")).toBeInTheDocument();
    expect(
      screen.getByText("Veltrane 属于新兴技术，请不要在有重要文件的电脑上安装以免造成财产损失。"),
    ).toBeInTheDocument();
    expect(screen.getByText("Veltrane Helper v2.6.1")).toBeInTheDocument();
    expect(shell.calls).toEqual([]);
  });

  it("installs at once when not ready, follows progress and log events, then hands back", async () => {
    checksAnswer(env({ node_version_ok: true, git_installed: false }), READY);
    const install = shell.hold("install_all_components");
    shell.respond("install_all_components", () => ({
      success: true,
      message: "沙箱环境准备完毕",
      error: null,
    }));
    const onComplete = await startWizard();

    expect(screen.getByText("正在检测系统环境...")).toBeInTheDocument();
    await waitFor(() => expect(shell.callsOf("install_all_components")).toHaveLength(1));
    expect(shell.callsOf("install_all_components")[0]).toEqual({ registry: REGISTRY });
    // Both subscriptions were in place before the installation was called.
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.slice(0, 4)).toEqual([
      "check_environment",
      "plugin:event|listen",
      "plugin:event|listen",
      "install_all_components",
    ]);
    expect(shell.callsOf("plugin:event|listen").map((a) => a.event)).toEqual([
      "install-progress",
      "install-log",
    ]);

    await screen.findByTestId("component-veltrane");
    expect(within(row("nodejs")).getByText("已就绪")).toBeInTheDocument();
    // The git row follows the check.
    expect(within(row("git")).queryByText("已就绪")).toBeNull();
    expect(within(row("git")).getByText("进行中...")).toBeInTheDocument();
    expect(within(row("veltrane")).getByText("进行中...")).toBeInTheDocument();
    expect(screen.getByText("正在安装（预估需要 10 分钟）...").closest("button")).toBeDisabled();

    progress("veltrane", 72, "正在下载 Veltrane...");
    expect(within(row("veltrane")).getByText("正在下载 Veltrane...")).toBeInTheDocument();
    expect(within(row("veltrane")).getByLabelText("进行中")).toBeInTheDocument();
    progress("veltrane", 0, "Veltrane 安装失败", "npm exited 1");
    expect(within(row("veltrane")).getByText("Veltrane 安装失败")).toBeInTheDocument();
    expect(within(row("veltrane")).getByLabelText("出错")).toBeInTheDocument();
    // A step without a row of its own shows nowhere.
    progress("plugins", 98, "正在安装预置通道插件...");
    expect(screen.queryByText("正在安装预置通道插件...")).toBeNull();
    for (const key of ["qq-plugin", "wecom-plugin", "ddingtalk-plugin"]) {
      expect(within(row(key)).getByText("进行中...")).toBeInTheDocument();
    }

    // The log keeps the newest 101 lines.
    fireEvent.click(screen.getByText("显示运行日志"));
    expect(screen.getByText("等待日志输出...")).toBeInTheDocument();
    for (let n = 1; n <= 150; n++) emit("install-log", `line ${n}`);
    expect(screen.getByText("(101 lines)")).toBeInTheDocument();
    const log = screen.getByTestId("install-log");
    expect(log.firstElementChild).toHaveTextContent("[1]line 50");
    expect(log.lastElementChild).toHaveTextContent("[101]line 150");
    fireEvent.click(screen.getByText("隐藏运行日志"));

    await act(async () => install.release());
    expect(await screen.findByText("环境就绪！")).toBeInTheDocument();
    expect(appCalls()).toEqual(["check_environment", "install_all_components", "check_environment"]);
    // Subscriptions end with the installation call: late events change nothing.
    expect(shell.listeners.size).toBe(0);
    emit("install-log", "late");

    expect(onComplete).not.toHaveBeenCalled();
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1), { timeout: 10_000 });
    // Real waits (two 400 ms checks, the 1.5 s hand-back) plus 150 log redraws: give it room
    // when the whole suite runs in parallel.
  }, 60_000);

  it("a rejected installation shows its error and the retry dialog; cancel keeps the error", async () => {
    checksAnswer(env({ git_installed: true }));
    let attempt = 0;
    shell.respond("install_all_components", () => {
      attempt++;
      if (attempt === 1) throw "缺少 git，请先安装系统 git";
      return { success: false, message: "预置插件安装失败，请重试。QQ: timeout", error: null };
    });
    await startWizard();

    const dialog = await screen.findByRole("dialog");
    // The dialog says what went wrong, not a guess about the network.
    expect(within(dialog).getByTestId("retry-error")).toHaveTextContent("安装失败: 缺少 git，请先安装系统 git");
    expect(within(dialog).queryByText(/网络波动/)).toBeNull();
    expect(within(dialog).getByText("是否重新运行安装？")).toBeInTheDocument();

    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await screen.findByText("安装遇到问题")).toBeInTheDocument();
    expect(screen.getByText("安装失败: 缺少 git，请先安装系统 git")).toBeInTheDocument();
    // No "network acceleration" note next to an error.
    expect(screen.queryByText("网络加速已开启")).toBeNull();
    expect(within(row("git")).getByText("已就绪")).toBeInTheDocument();

    // Re-check: still not ready, so the check starts the second attempt by itself.
    fireEvent.click(screen.getByRole("button", { name: "重新自检" }));
    const second = await screen.findByRole("dialog");
    expect(within(second).getByTestId("retry-error")).toHaveTextContent("预置插件安装失败，请重试。QQ: timeout");

    fireEvent.click(within(second).getByRole("button", { name: "重新运行安装" }));
    await waitFor(() => expect(shell.callsOf("install_all_components")).toHaveLength(3));
    expect(shell.callsOf("install_all_components").every((a) => a.registry === REGISTRY)).toBe(true);
    expect(shell.callsOf("check_environment")).toHaveLength(2);
  });

  it("after a failed run nothing spins and no row says 进行中...", async () => {
    checksAnswer(env({ node_version_ok: true, git_installed: true }));
    const install = shell.hold("install_all_components");
    shell.respond("install_all_components", () => ({
      success: false,
      message: "Veltrane 安装失败: npm ERR! 404 veltrane-cli-linux-x64",
      error: null,
    }));
    await startWizard();
    await waitFor(() => expect(shell.callsOf("install_all_components")).toHaveLength(1));
    await screen.findByTestId("component-veltrane");
    progress("veltrane", 40, "正在下载 Veltrane...");
    expect(within(row("veltrane")).getByLabelText("进行中")).toBeInTheDocument();
    await act(async () => install.release());
    await screen.findByRole("dialog");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    expect(screen.queryAllByLabelText("进行中")).toHaveLength(0);
    expect(screen.queryByText("进行中...")).toBeNull();
    expect(within(row("veltrane")).getByText("正在下载 Veltrane...")).toBeInTheDocument();
    for (const key of ["qq-plugin", "wecom-plugin", "ddingtalk-plugin"]) {
      expect(within(row(key)).getByText("未就绪")).toBeInTheDocument();
    }
  });

  it("handed back but still shown (the application found it not ready), the ready screen offers a re-check", async () => {
    checksAnswer(READY, env({ node_version_ok: true, git_installed: true }));
    shell.respond("install_all_components", () => ({ success: false, message: "失败", error: null }));
    const onComplete = await startWizard();
    expect(await screen.findByText("环境就绪！")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "重新自检" })).toBeNull();
    await waitFor(() => expect(onComplete).toHaveBeenCalledTimes(1), { timeout: 10_000 });

    // The application's own check did not let the main layout in: the wizard must not be a dead end.
    fireEvent.click(await screen.findByRole("button", { name: "重新自检" }));
    await waitFor(() => expect(shell.callsOf("check_environment")).toHaveLength(2));
    await waitFor(() => expect(shell.callsOf("install_all_components")).toHaveLength(1));
  });

  it("a failed check shows its error and the re-check button, held for at least 400 ms", async () => {
    checksAnswer(new Error("bridge down"), READY);
    const started = Date.now();
    await startWizard();
    expect(screen.getByText("正在检测系统环境...")).toBeInTheDocument();

    expect(await screen.findByText("检查环境失败: bridge down")).toBeInTheDocument();
    expect(Date.now() - started).toBeGreaterThanOrEqual(390);
    expect(screen.queryByTestId("component-nodejs")).toBeNull();
    expect(shell.callsOf("install_all_components")).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "重新自检" }));
    expect(await screen.findByText("环境就绪！")).toBeInTheDocument();
  });

  it("a successful installation whose re-check is still not ready returns to the rows once", async () => {
    checksAnswer(env(), env({ node_version_ok: true }));
    shell.respond("install_all_components", () => ({
      success: true,
      message: "沙箱环境准备完毕",
      error: null,
    }));
    const onComplete = await startWizard();

    await waitFor(() => expect(shell.callsOf("check_environment")).toHaveLength(2));
    await screen.findByText("网络加速已开启");
    expect(within(row("nodejs")).getByText("已就绪")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "重新自检" })).toBeEnabled();
    expect(shell.callsOf("install_all_components")).toHaveLength(1);
    expect(screen.queryByText("环境就绪！")).toBeNull();
    expect(onComplete).not.toHaveBeenCalled();
  });

  it("a re-check failing after a successful installation shows the error instead of 'ready'", async () => {
    checksAnswer(env(), new Error("probe failed"));
    shell.respond("install_all_components", () => ({
      success: true,
      message: "沙箱环境准备完毕",
      error: null,
    }));
    await startWizard();
    expect(await screen.findByText("检查环境失败: probe failed")).toBeInTheDocument();
    expect(screen.queryByText("环境就绪！")).toBeNull();
    // The installation winds down right after its re-check: wait for it to let go of the button.
    expect(await screen.findByRole("button", { name: "重新自检" })).toBeEnabled();
  });
});
