import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ChannelConfig } from "../../lib/types";
import { FakeShell, installFakeShell } from "../../test/fake-shell";
import ChannelsPage from "./ChannelsPage";

let shell: FakeShell;
let errors: ReturnType<typeof vi.spyOn>;

const ch = (id: string, channel_type: string, enabled: boolean, config: Record<string, unknown> = {}): ChannelConfig => ({
  id,
  channel_type,
  enabled,
  config,
});

const feishuStatus = (installed: boolean, configured: boolean) => ({
  installed,
  configured,
  version: installed ? "1.0.0" : null,
  plugin_name: installed ? "veltrane-lark" : null,
});

function answerChannels(list: ChannelConfig[]) {
  shell.respond("get_channels_config", () => list);
}

async function renderPage() {
  const view = render(<ChannelsPage />);
  await screen.findByText("消息渠道", { selector: "h2" });
  return view;
}

function selectChannel(id: string) {
  fireEvent.click(screen.getByTestId(`channel-${id}`));
}

const commands = () => shell.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));

/** Width and height of a PNG image given as a data address. */
function pngSize(dataUrl: string): [number, number] {
  const bytes = Buffer.from(dataUrl.replace(/^data:image\/png;base64,/, ""), "base64");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, "log").mockImplementation(() => {});
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  shell = installFakeShell();
  shell.respond("check_feishu_plugin", () => feishuStatus(false, false));
  shell.respond("save_channel_config", () => "配置已保存");
  shell.respond("clear_channel_config", (args) => `${args.channelId} 配置已清空`);
  shell.respond("restart_service", () => "ok");
  shell.respond("start_feishu_interactive_install", () => null);
  shell.respond("stop_feishu_install", () => null);
});

afterEach(() => {
  cleanup();
  shell.uninstall();
});

describe("loading and the list", () => {
  it("lists only channels with a form, in the loaded order, and picks the first enabled channel", async () => {
    answerChannels([
      ch("telegram", "telegram", true, { userId: "42" }),
      ch("wecom", "wecom", false, { bot: { secret: "s" } }),
      ch("veltrane-lark", "feishu", false),
      ch("qqbot", "qqbot", true),
      ch("discord", "discord", false),
      ch("ddingtalk", "ddingtalk", true, { clientId: "" }),
    ]);
    shell.respond("check_feishu_plugin", () => feishuStatus(true, false));
    render(<ChannelsPage />);
    expect(screen.getByLabelText("加载中")).toBeInTheDocument();
    await screen.findByText("消息渠道", { selector: "h2" });

    const nav = screen.getByRole("navigation");
    const buttons = within(nav).getAllByRole("button");
    expect(buttons.map((b) => b.dataset.testid)).toEqual([
      "channel-wecom",
      "channel-veltrane-lark",
      "channel-qqbot",
      "channel-ddingtalk",
    ]);
    const badge = (id: string) => within(screen.getByTestId(`channel-${id}`)).queryByText("已配置") !== null;
    expect([badge("wecom"), badge("veltrane-lark"), badge("qqbot"), badge("ddingtalk")]).toEqual([
      true,
      false,
      true,
      false,
    ]);

    // Telegram came first and is enabled: chosen, but it has no form.
    expect(screen.getByText("选择左侧渠道进行配置")).toBeInTheDocument();
    expect(buttons.some((b) => b.getAttribute("aria-current"))).toBe(false);
    expect(commands()).toEqual(["get_channels_config", "check_feishu_plugin"]);
    expect(localStorage.getItem("plugin_installed_lark")).toBe("true");
    expect(localStorage.getItem("plugin_configured_lark")).toBeNull();
    // Event subscriptions live while the page is shown.
    expect([...shell.listeners.values()].map((l) => l.event).sort()).toEqual([
      "feishu-install-exit",
      "feishu-install-log",
    ]);
  });

  it("a failed load shows the placeholder, logs, and drops the subscriptions when the page goes", async () => {
    shell.respond("get_channels_config", () => {
      throw "配置文件损坏";
    });
    shell.respond("check_feishu_plugin", () => {
      throw "boom";
    });
    localStorage.setItem("plugin_installed_lark", "true");
    const view = await renderPage();
    expect(screen.getByText("选择左侧渠道进行配置")).toBeInTheDocument();
    expect(screen.getByRole("navigation").querySelectorAll("button")).toHaveLength(0);
    expect(errors).toHaveBeenCalledWith("获取渠道配置失败:", "配置文件损坏");
    expect(errors).toHaveBeenCalledWith("检查飞书插件失败:", "boom");
    expect(localStorage.getItem("plugin_installed_lark")).toBe("true");
    await waitFor(() => expect(shell.listeners.size).toBe(2));
    view.unmount();
    expect(shell.listeners.size).toBe(0);
  });
});

describe("form, save and restart", () => {
  it("saves WeCom from an empty configuration with the websocket mode, then restarts on request", async () => {
    answerChannels([ch("wecom", "wecom", false)]);
    await renderPage();
    selectChannel("wecom");
    expect(screen.getByText("配置 企业微信")).toBeInTheDocument();
    const tutorial = screen.getByText("配置教程").closest("a")!;
    expect(tutorial).toHaveAttribute("title", "在新窗口中查看 企业微信 配置教程");
    expect(tutorial.getAttribute("href")).toMatch(/\/docs\/comm-config#wecom$/);
    expect(tutorial).toHaveAttribute("target", "_blank");

    const botId = screen.getByPlaceholderText("企业微信机器人 ID");
    fireEvent.change(botId, { target: { value: "bot-1" } });
    expect(screen.getByText("Bot ID").parentElement).toHaveTextContent("Bot ID*✓");

    // Secret: hidden until the eye is pressed.
    const secret = screen.getByLabelText(/Secret/);
    expect(secret).toHaveAttribute("placeholder", " 企业微信机器人 Secret");
    expect(secret).toHaveAttribute("type", "password");
    fireEvent.click(screen.getByTitle("显示"));
    expect(secret).toHaveAttribute("type", "text");
    expect(screen.getByTitle("隐藏")).toBeInTheDocument();

    fireEvent.click(screen.getByText("保存配置"));
    expect(await screen.findByText("渠道配置已保存")).toBeInTheDocument();
    expect(screen.getByText("需要重启 Veltrane 才能使配置生效")).toBeInTheDocument();
    expect(shell.callsOf("save_channel_config")).toEqual([
      {
        channel: {
          id: "wecom",
          channel_type: "wecom",
          enabled: false,
          config: { bot: { botId: "bot-1", connectionMode: "websocket" } },
        },
      },
    ]);
    expect(shell.callsOf("get_channels_config")).toHaveLength(2);
    // The form keeps what was typed although the reloaded list still holds the old settings.
    expect(botId).toHaveValue("bot-1");

    const restart = shell.hold("restart_service");
    fireEvent.click(screen.getByText("立即重启"));
    expect(await screen.findByText("重启中...")).toBeInTheDocument();
    restart.release();
    await waitFor(() => expect(screen.queryByText("渠道配置已保存")).toBeNull());
    expect(console.log).toHaveBeenCalledWith("✓ Gateway 已自动重启");
    expect(shell.callsOf("restart_service")).toEqual([{}]);
  });

  const STORED = {
    clientId: "cid",
    clientSecret: "sec",
    retries: 3,
    users: ["u1", "u2"],
    groups: [{ id: "g1" }],
    proxy: null,
    mode: "true",
    robot: { code: "r1", limits: { perMinute: 20 } },
  };
  it.each([
    ["nothing edited: the stored settings go back unchanged", [], STORED],
    [
      "typed true stays text, an emptied field is removed, the rest keeps its types",
      [
        ["钉钉应用 Client ID", "true"],
        ["钉钉应用 Client Secret", ""],
      ],
      { ...STORED, clientId: "true", clientSecret: undefined },
    ],
    ["a value typed and typed back is no change", [["钉钉应用 Client ID", "x"], ["钉钉应用 Client ID", "cid"]], STORED],
  ])("save keeps what the form does not change: %s", async (_name, edits, expected) => {
    answerChannels([ch("ddingtalk", "ddingtalk", true, STORED)]);
    await renderPage();
    expect(screen.getByPlaceholderText("钉钉应用 Client ID")).toHaveValue("cid");
    for (const [placeholder, value] of edits as Array<[string, string]>) {
      fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });
    }
    fireEvent.click(screen.getByText("保存配置"));
    await screen.findByText("渠道配置已保存");
    const sent = shell.callsOf("save_channel_config")[0].channel as ChannelConfig;
    expect(sent).toMatchObject({ id: "ddingtalk", channel_type: "ddingtalk", enabled: true });
    expect(sent.config).toStrictEqual(JSON.parse(JSON.stringify(expected)));
  });

  it("a changed value keeps the JSON type it replaces where it still fits", async () => {
    answerChannels([ch("qqbot", "qqbot", true, { appId: 102030, clientSecret: true, extra: { n: 1 } })]);
    await renderPage();
    fireEvent.change(screen.getByPlaceholderText("QQ 机器人的 App ID"), { target: { value: "102031" } });
    fireEvent.change(screen.getByPlaceholderText("QQ 机器人的 App Secret"), { target: { value: "s3cret" } });
    fireEvent.click(screen.getByText("保存配置"));
    await screen.findByText("渠道配置已保存");
    expect((shell.callsOf("save_channel_config")[0].channel as ChannelConfig).config).toStrictEqual({
      appId: 102031,
      clientSecret: "s3cret",
      extra: { n: 1 },
    });
    // The box is headed by what was done.
    expect(screen.getByTestId("channel-result")).toHaveTextContent("保存成功");
    expect(screen.getByTestId("channel-result")).toHaveTextContent("QQ 配置已保存");
    expect(screen.getByTestId("channel-result")).not.toHaveTextContent("测试");
  });

  it("a refused save alerts and keeps the form; the restart prompt stays shut", async () => {
    answerChannels([ch("qqbot", "qqbot", true)]);
    shell.respond("save_channel_config", () => {
      throw "写入失败: Permission denied (os error 13)";
    });
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    await renderPage();
    fireEvent.change(screen.getByPlaceholderText("QQ 机器人的 App ID"), { target: { value: "app" } });
    fireEvent.click(screen.getByText("保存配置"));
    await waitFor(() => expect(alert).toHaveBeenCalledWith("保存失败: 写入失败: Permission denied (os error 13)"));
    expect(errors).toHaveBeenCalledWith("保存失败:", "写入失败: Permission denied (os error 13)");
    expect(screen.getByPlaceholderText("QQ 机器人的 App ID")).toHaveValue("app");
    expect(screen.queryByText("需要重启 Veltrane 才能使配置生效")).toBeNull();
    await waitFor(() => expect(screen.getByText("保存配置").closest("button")).not.toBeDisabled());
  });
});

describe("quick test and clearing", () => {
  it("tests Feishu under its channel id and shows the back end's verdict", async () => {
    answerChannels([ch("veltrane-lark", "feishu", true, { appId: "x" })]);
    shell.respond("test_channel", (args) => ({
      success: false,
      channel: args.channelType,
      message: "veltrane-lark 未连接",
      error: "无法解析 veltrane-lark 的状态\n第二行",
    }));
    await renderPage();
    expect(screen.getByText("配置 飞书")).toBeInTheDocument();
    expect(screen.queryByText("保存配置")).toBeNull();
    fireEvent.click(screen.getByText("快速测试"));
    const box = await screen.findByTestId("channel-result");
    expect(shell.callsOf("test_channel")).toEqual([{ channelType: "veltrane-lark" }]);
    expect(box).toHaveTextContent("测试失败");
    expect(box).toHaveTextContent("veltrane-lark 未连接");
    expect(within(box).getByText(/无法解析/).textContent).toBe("无法解析 veltrane-lark 的状态\n第二行");
  });

  it("a rejected test shows 测试失败 with the error", async () => {
    answerChannels([ch("qqbot", "qqbot", true)]);
    shell.respond("test_channel", () => {
      throw "invoke failed";
    });
    await renderPage();
    fireEvent.click(screen.getByText("快速测试"));
    const box = await screen.findByTestId("channel-result");
    expect(box).toHaveTextContent("测试失败");
    expect(box).toHaveTextContent("invoke failed");
  });

  it("clears after confirmation, empties the form and reports success; a failure shows 清空失败", async () => {
    answerChannels([ch("ddingtalk", "ddingtalk", true, { clientId: "cid" })]);
    await renderPage();
    fireEvent.click(screen.getByText("清空配置"));
    expect(screen.getByText("确定清空？")).toBeInTheDocument();
    expect(screen.getByText("将删除当前渠道的所有配置，此操作不可恢复")).toBeInTheDocument();
    // A double click: the leaving dialog takes the second one, which must not clear again.
    const confirm = screen.getByText("确定");
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    const box = await screen.findByTestId("channel-result");
    expect(box).toHaveTextContent("清空成功");
    expect(box).not.toHaveTextContent("测试成功");
    expect(box).toHaveTextContent("钉钉 配置已清空");
    expect(screen.getByText("渠道配置已清空")).toBeInTheDocument();
    expect(shell.callsOf("clear_channel_config")).toEqual([{ channelId: "ddingtalk" }]);
    expect(screen.getByPlaceholderText("钉钉应用 Client ID")).toHaveValue("");
    expect(shell.callsOf("check_feishu_plugin")).toHaveLength(1);

    fireEvent.click(screen.getByText("稍后手动重启"));
    await waitFor(() => expect(screen.queryByText("渠道配置已清空")).toBeNull());

    shell.respond("clear_channel_config", () => {
      throw "读取失败";
    });
    fireEvent.click(screen.getByText("清空配置"));
    fireEvent.click(screen.getByText("确定"));
    await waitFor(() => expect(screen.getByTestId("channel-result")).toHaveTextContent("清空失败"));
    expect(screen.getByTestId("channel-result")).not.toHaveTextContent("测试失败");
    expect(screen.getByTestId("channel-result")).toHaveTextContent("读取失败");
  });
});

describe("answers that arrive after the user moved to another channel", () => {
  const TWO = () => [
    ch("qqbot", "qqbot", true, { appId: "qq-app" }),
    ch("ddingtalk", "ddingtalk", true, { clientId: "dd-id", clientSecret: "dd-sec" }),
  ];

  it("a late clear of QQ leaves DingTalk's form, and DingTalk's next save keeps its settings", async () => {
    answerChannels(TWO());
    await renderPage();
    expect(screen.getByText("配置 QQ")).toBeInTheDocument();
    const clear = shell.hold("clear_channel_config");
    fireEvent.click(screen.getByText("清空配置"));
    fireEvent.click(screen.getByText("确定"));
    selectChannel("ddingtalk");
    answerChannels([ch("qqbot", "qqbot", true, {}), TWO()[1]]);
    await act(async () => clear.release());
    await screen.findByText("渠道配置已清空");
    fireEvent.click(screen.getByText("稍后手动重启"));

    expect(screen.getByPlaceholderText("钉钉应用 Client ID")).toHaveValue("dd-id");
    expect(screen.queryByTestId("channel-result")).toBeNull();
    fireEvent.click(screen.getByText("保存配置"));
    await screen.findByText("渠道配置已保存");
    expect((shell.callsOf("save_channel_config")[0].channel as ChannelConfig).config).toStrictEqual({
      clientId: "dd-id",
      clientSecret: "dd-sec",
    });
  });

  it.each([
    ["an answer", () => ({ success: true, channel: "qqbot", message: "QQ 已连接", error: null })],
    [
      "a rejection",
      () => {
        throw "QQ 超时";
      },
    ],
  ])("%s to QQ's test is not shown under DingTalk, and shows when QQ is chosen and tested again", async (_n, answer) => {
    answerChannels(TWO());
    shell.respond("test_channel", answer);
    await renderPage();
    const test = shell.hold("test_channel");
    fireEvent.click(screen.getByText("快速测试"));
    selectChannel("ddingtalk");
    await act(async () => test.release());
    await waitFor(() => expect(screen.getByText("快速测试").closest("button")).toBeEnabled());
    expect(screen.queryByTestId("channel-result")).toBeNull();

    selectChannel("qqbot");
    fireEvent.click(screen.getByText("快速测试"));
    expect(await screen.findByTestId("channel-result")).toHaveTextContent(/QQ 已连接|QQ 超时/);
  });
});

describe("restart prompt", () => {
  it("cannot be put off while restarting; a failed restart stays open with its error", async () => {
    answerChannels([ch("qqbot", "qqbot", true)]);
    await renderPage();
    fireEvent.click(screen.getByText("保存配置"));
    await screen.findByText("渠道配置已保存");
    shell.respond("restart_service", () => {
      throw "服务启动超时";
    });
    const restart = shell.hold("restart_service");
    fireEvent.click(screen.getByText("立即重启"));
    expect(await screen.findByText("重启中...")).toBeInTheDocument();
    expect(screen.getByText("稍后手动重启")).toBeDisabled();
    await act(async () => restart.release());

    expect(await screen.findByText("重启失败: 服务启动超时")).toBeInTheDocument();
    expect(screen.getByText("渠道配置已保存")).toBeInTheDocument();
    expect(screen.getByText("稍后手动重启")).toBeEnabled();
    expect(errors).toHaveBeenCalledWith("自动重启 Gateway 失败", "服务启动超时");

    shell.respond("restart_service", () => "ok");
    fireEvent.click(screen.getByText("立即重启"));
    await waitFor(() => expect(screen.queryByText("渠道配置已保存")).toBeNull());
  });
});

describe("Feishu onboarding", () => {
  async function showFeishu(configured = false) {
    answerChannels([ch("veltrane-lark", "feishu", configured)]);
    shell.respond("check_feishu_plugin", () => feishuStatus(true, configured));
    await renderPage();
    selectChannel("veltrane-lark");
    await waitFor(() => expect(shell.listeners.size).toBe(2));
  }

  it("turns the printed link into a 280 px QR code and aborts on request", async () => {
    await showFeishu();
    fireEvent.click(screen.getByText("启动飞书自动配置"));
    expect(screen.getByText("正在初始化...")).toBeInTheDocument();
    expect(screen.getByText("请稍候")).toBeInTheDocument();
    await waitFor(() => expect(shell.callsOf("start_feishu_interactive_install")).toEqual([{}]));

    act(() => shell.emit("feishu-install-log", "Fetching https://open.feishu.cn/ignored"));
    act(() => shell.emit("feishu-install-log", "\x1b[36mhttps://open.feishu.cn/qr?code=abc\x1b[0m扫码 next\n"));
    const img = await screen.findByAltText("飞书扫码");
    expect(screen.getByText("请使用飞书APP扫码")).toBeInTheDocument();
    expect(screen.getByText("扫码完成后预估需要 5 分钟完成配置，请耐心等待")).toBeInTheDocument();
    expect(pngSize(img.getAttribute("src")!)).toEqual([280, 280]);
    expect(img).toHaveAttribute("width", "220");

    fireEvent.click(screen.getByText("中止配置"));
    await screen.findByText("启动飞书自动配置");
    expect(shell.callsOf("stop_feishu_install")).toEqual([{}]);
    expect(screen.queryByAltText("飞书扫码")).toBeNull();
  });

  it("a refused start returns to the idle panel and says why", async () => {
    await showFeishu();
    shell.respond("start_feishu_interactive_install", () => {
      throw "安装进程已在运行中";
    });
    fireEvent.click(screen.getByText("启动飞书自动配置"));
    expect(await screen.findByText("启动飞书自动配置")).toBeInTheDocument();
    const box = await screen.findByTestId("channel-result");
    expect(box).toHaveTextContent("飞书配置向导启动失败");
    expect(box).toHaveTextContent("安装进程已在运行中");
  });

  it("a finished onboarding marks Feishu configured and confirms it with the agent", async () => {
    await showFeishu();
    let checks = 0;
    shell.respond("check_feishu_plugin", () => feishuStatus(true, ++checks >= 2));
    fireEvent.click(screen.getByText("启动飞书自动配置"));
    await screen.findByText("正在初始化...");
    act(() => shell.emit("feishu-install-exit", "安装完成"));

    expect(screen.getByText("飞书配置已完成")).toBeInTheDocument();
    expect(screen.getByTestId("feishu-panel-configured")).toHaveTextContent("飞书配置已就绪");
    expect(within(screen.getByTestId("channel-veltrane-lark")).getByText("已配置")).toBeInTheDocument();
    expect(localStorage.getItem("plugin_installed_lark")).toBe("true");
    expect(localStorage.getItem("plugin_configured_lark")).toBe("true");
    // First answer not yet configured, the second is: then one final check and a reload.
    await waitFor(() => expect(shell.callsOf("get_channels_config")).toHaveLength(3), { timeout: 10_000 });
    expect(checks).toBe(3);
  });

  it("an abnormal end keeps the installed flag until the status check says otherwise", async () => {
    await showFeishu();
    localStorage.removeItem("plugin_installed_lark");
    shell.respond("check_feishu_plugin", () => feishuStatus(false, false));
    const check = shell.hold("check_feishu_plugin");
    fireEvent.click(screen.getByText("启动飞书自动配置"));
    await screen.findByText("正在初始化...");
    act(() => shell.emit("feishu-install-exit", "安装进程异常退出"));

    expect(screen.getByText("启动飞书自动配置")).toBeInTheDocument();
    expect(localStorage.getItem("plugin_installed_lark")).toBe("true");
    expect(screen.queryByText("需要重启 Veltrane 才能使配置生效")).toBeNull();
    await act(async () => check.release());
    await waitFor(() => expect(localStorage.getItem("plugin_installed_lark")).toBeNull());
  });

  it("re-configuration starts the wizard, then clears the Feishu account and reads the state again", async () => {
    await showFeishu(true);
    localStorage.setItem("plugin_configured_lark", "true");
    shell.respond("check_feishu_plugin", () => feishuStatus(true, false));
    fireEvent.click(screen.getByText("重新运行配置向导"));
    expect(screen.getByText("是否删除已有的账号配置，重新配置飞书？")).toBeInTheDocument();
    shell.calls.length = 0;
    fireEvent.click(screen.getByText("确定"));
    await screen.findByText("正在初始化...");
    await waitFor(() => expect(commands()).toContain("start_feishu_interactive_install"));
    await waitFor(() => expect(commands()).toHaveLength(4));
    expect(commands()).toEqual([
      "start_feishu_interactive_install",
      "clear_channel_config",
      "get_channels_config",
      "check_feishu_plugin",
    ]);
    expect(shell.callsOf("clear_channel_config")).toEqual([{ channelId: "veltrane-lark" }]);
    expect(localStorage.getItem("plugin_configured_lark")).toBeNull();
    expect(screen.getByText("正在初始化...")).toBeInTheDocument();
  });

  it("a double click on the re-configuration's 确定 starts one onboarding, not a second one that is refused", async () => {
    await showFeishu(true);
    let starts = 0;
    shell.respond("start_feishu_interactive_install", () => {
      if (++starts > 1) throw "飞书配置向导已在运行中";
      return null;
    });
    fireEvent.click(screen.getByText("重新运行配置向导"));
    shell.calls.length = 0;
    // The dialog is still on screen while it leaves: the second click lands on the same button.
    const confirm = screen.getByText("确定");
    fireEvent.click(confirm);
    fireEvent.click(confirm);
    await waitFor(() => expect(commands()).toContain("check_feishu_plugin"));
    expect(shell.callsOf("start_feishu_interactive_install")).toHaveLength(1);
    expect(shell.callsOf("clear_channel_config")).toHaveLength(1);
    expect(screen.getByText("正在初始化...")).toBeInTheDocument();
    expect(screen.queryByTestId("channel-result")).toBeNull();
  });

  it("a refused re-configuration keeps the account and shows the refusal", async () => {
    await showFeishu(true);
    localStorage.setItem("plugin_configured_lark", "true");
    shell.respond("start_feishu_interactive_install", () => {
      throw "未找到本地飞书配置工具包 (larksuite-veltrane-lark-tools.tgz)，请确保 resources 目录完整";
    });
    fireEvent.click(screen.getByText("重新运行配置向导"));
    shell.calls.length = 0;
    fireEvent.click(screen.getByText("确定"));
    const box = await screen.findByTestId("channel-result");
    expect(box).toHaveTextContent("飞书配置向导启动失败");
    expect(box).toHaveTextContent("未找到本地飞书配置工具包");
    expect(commands()).toEqual(["start_feishu_interactive_install"]);
    expect(localStorage.getItem("plugin_configured_lark")).toBe("true");
    expect(screen.getByTestId("feishu-panel-configured")).toHaveTextContent("飞书配置已就绪");
  });
});
