import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MotionGlobalConfig } from "motion/react";
import { FakeShell, installFakeShell } from "../test/fake-shell";
import SettingsPage, { type AppUpdate } from "./SettingsPage";

let shell: FakeShell;
let onEnvironmentChange: ReturnType<typeof vi.fn<() => void>>;
let onAppUpdateFound: ReturnType<typeof vi.fn<(update: AppUpdate) => void>>;

async function flush(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function renderPage() {
  return render(
    <SettingsPage onEnvironmentChange={onEnvironmentChange} onAppUpdateFound={onAppUpdateFound} />,
  );
}

const dialog = () => screen.queryByRole("dialog");
const fullyBox = () => screen.getByLabelText(/完全卸载/) as HTMLInputElement;

// Dialogs leave at once, so a closed dialog is gone from the document.
MotionGlobalConfig.skipAnimations = true;

beforeEach(() => {
  vi.useFakeTimers();
  for (const m of ["log", "warn", "error"] as const) vi.spyOn(console, m).mockImplementation(() => {});
  shell = installFakeShell();
  onEnvironmentChange = vi.fn<() => void>();
  onAppUpdateFound = vi.fn<(update: AppUpdate) => void>();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
});

describe("update card", () => {
  it.each([
    // A failed check is reported as such, never as "already up to date".
    [
      "a failing updater",
      () => { throw "应用自动更新尚未实现（plugin:updater|check）"; },
      "检查更新失败: 应用自动更新尚未实现（plugin:updater|check）",
    ],
    ["no update", () => null, "当前版本 2.6.1，已是最新"],
    [
      "an update",
      () => ({ rid: 3, version: "2.7.0", currentVersion: "2.6.1" }),
      "发现新版本 2.7.0，顶部已显示更新横幅，点击「立即更新」即可自动下载安装",
    ],
  ])("reports %s", async (_name, answer, text) => {
    shell.respond("plugin:updater|check", answer);
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    expect(screen.getByRole("button", { name: "检查中..." })).toBeDisabled();
    await flush();
    expect(screen.getByTestId("update-info")).toHaveTextContent(text);
    expect(screen.getByRole("button", { name: "检查更新" })).toBeEnabled();
    expect(shell.callsOf("plugin:updater|check")).toEqual([{}]);
    if (text.startsWith("发现")) {
      expect(onAppUpdateFound).toHaveBeenCalledWith(
        expect.objectContaining({ version: "2.7.0", currentVersion: "2.6.1" }),
      );
    } else {
      expect(onAppUpdateFound).not.toHaveBeenCalled();
    }
  });

  it("shows \"--\" when the version query fails after a check without update", async () => {
    shell.respond("plugin:updater|check", () => null).respond("plugin:app|version", () => {
      throw "no version";
    });
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await flush();
    expect(screen.getByTestId("update-info")).toHaveTextContent("当前版本 --，已是最新");
  });

  it("hands the root an update that installs through the updater's channel", async () => {
    shell.respond("plugin:updater|check", () => ({ rid: 9, version: "2.7.0", currentVersion: "2.6.1" }));
    let channel = "";
    shell.respond("plugin:updater|download_and_install", (args) => {
      channel = args.onEvent as string;
      const id = Number(channel.replace("__CHANNEL__:", ""));
      shell.callbacks.get(id)?.({ index: 0, message: { event: "Started", data: { contentLength: 10 } } });
      shell.callbacks.get(id)?.({ index: 1, end: true });
      return null;
    });
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "检查更新" }));
    await flush();
    const update = onAppUpdateFound.mock.calls[0][0];
    const events: unknown[] = [];
    await update.downloadAndInstall((e) => events.push(e));
    expect(shell.callsOf("plugin:updater|download_and_install")[0]).toMatchObject({ rid: 9 });
    expect(channel).toMatch(/^__CHANNEL__:\d+$/);
    expect(events).toEqual([{ event: "Started", data: { contentLength: 10 } }]);
  });
});

describe("uninstall dialog", () => {
  it("sends the checkbox, checks the environment at once and closes 2 s after success", async () => {
    shell.respond("uninstall_veltrane", () => ({ success: true, message: "Veltrane 已卸载", error: null }));
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "卸载 Veltrane" }));
    expect(screen.getByText("保留配置数据以便下次快速恢复")).toBeInTheDocument();
    fireEvent.click(fullyBox());
    expect(screen.getByText("永久删除veltrane所有配置以及会话历史数据 (删除 ~/.veltrane 目录)")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "确认卸载" }));
    await flush();
    expect(shell.callsOf("uninstall_veltrane")).toEqual([{ fully: true }]);
    expect(onEnvironmentChange).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId("uninstall-result")).toHaveTextContent("Veltrane 已卸载对话框将自动关闭...");
    expect(screen.queryByRole("button", { name: "确认卸载" })).toBeNull();
    await flush(1900);
    expect(dialog()).not.toBeNull();
    await flush(1000);
    expect(dialog()).toBeNull();
  });

  it("keeps the tick after 取消, drops it after the close button, and sends false", async () => {
    shell.respond("uninstall_veltrane", () => ({ success: true, message: "ok", error: null }));
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "卸载 Veltrane" }));
    fireEvent.click(fullyBox());
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await flush(1000);
    fireEvent.click(screen.getByRole("button", { name: "卸载 Veltrane" }));
    expect(fullyBox().checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    await flush(1000);
    fireEvent.click(screen.getByRole("button", { name: "卸载 Veltrane" }));
    expect(fullyBox().checked).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "确认卸载" }));
    await flush();
    expect(shell.callsOf("uninstall_veltrane")).toEqual([{ fully: false }]);
  });

  it("the close button is disabled while uninstalling", async () => {
    shell.respond("uninstall_veltrane", () => ({ success: false, message: "卸载失败", error: "rm: busy" }));
    const held = shell.hold("uninstall_veltrane");
    renderPage();
    fireEvent.click(screen.getByRole("button", { name: "卸载 Veltrane" }));
    fireEvent.click(screen.getByRole("button", { name: "确认卸载" }));
    await flush();
    expect(screen.getByRole("button", { name: "关闭" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    await act(async () => held.release());
    await flush();
    expect(screen.getByTestId("uninstall-result")).toHaveTextContent("卸载失败");
    expect(screen.getByRole("button", { name: "关闭" })).toBeEnabled();
  });

  it("outside the shell shows only the danger card and the failure of the call", async () => {
    shell.uninstall();
    renderPage();
    expect(screen.queryByTestId("update-card")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "卸载 Veltrane" }));
    fireEvent.click(screen.getByRole("button", { name: "确认卸载" }));
    await flush();
    const result = screen.getByTestId("uninstall-result");
    expect(result).toHaveTextContent("卸载过程中发生错误");
    expect(result).toHaveTextContent("desktop shell bridge is not available in this page");
    expect(result).not.toHaveTextContent("对话框将自动关闭");
    expect(onEnvironmentChange).not.toHaveBeenCalled();
    await flush(3000);
    expect(dialog()).not.toBeNull();
  });
});
