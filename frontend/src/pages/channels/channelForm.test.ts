import { describe, expect, it } from "vitest";
import type { ChannelConfig } from "../../lib/types";
import {
  applyFormEdits,
  channelDocUrl,
  extractFeishuLink,
  flattenConfig,
  isChannelConfigured,
  unflattenForm,
} from "./channelForm";

const channel = (id: string, channel_type: string, enabled: boolean, config: Record<string, unknown>): ChannelConfig => ({
  id,
  channel_type,
  enabled,
  config,
});

describe("settings ↔ form", () => {
  it("flattens nested settings in order, every leaf as text", () => {
    expect(
      flattenConfig({
        bot: { botId: "b1", dm: { policy: "open" }, limits: {} },
        retries: 3,
        on: true,
        off: false,
        none: null,
        tags: ["a", 1, ["x", "y"], null],
      }),
    ).toEqual({
      "bot.botId": "b1",
      "bot.dm.policy": "open",
      retries: "3",
      on: "true",
      off: "false",
      none: "",
      tags: "a,1,x,y,",
    });
    expect(Object.keys(flattenConfig({ b: { x: "1" }, a: "2" }))).toEqual(["b.x", "a"]);
    for (const bad of [undefined, null, "text", [1, 2], 7]) expect(flattenConfig(bad)).toEqual({});
  });

  it("unflattens with booleans, drops empty texts and keeps the objects on the way", () => {
    expect(
      unflattenForm({
        "bot.botId": "b1",
        "bot.secret": "",
        "bot.dm.policy": "open",
        "extra.empty": "",
        flag: "true",
        other: "false",
        num: "42",
        blank: "",
      }),
    ).toEqual({
      bot: { botId: "b1", dm: { policy: "open" } },
      extra: {},
      flag: true,
      other: false,
      num: "42",
    });
  });

  it("survives a round trip of settings the form has no field for", () => {
    const loaded = { clientId: "id", advanced: { nested: { deep: "v" } }, port: 8080, enabled: true };
    expect(unflattenForm(flattenConfig(loaded))).toEqual({
      clientId: "id",
      advanced: { nested: { deep: "v" } },
      port: "8080",
      enabled: true,
    });
  });

  it("a text under a key that now needs nesting gives way to an object instead of failing", () => {
    expect(unflattenForm({ bot: "old", "bot.botId": "new" })).toEqual({ bot: { botId: "new" } });
  });

  it("a setting named __proto__ is kept as a setting", () => {
    const loaded = JSON.parse('{"__proto__": {"x": "1"}, "a": "2"}');
    const form = flattenConfig(loaded);
    expect(Object.keys(form)).toEqual(["__proto__.x", "a"]);
    const saved = unflattenForm(form);
    expect(JSON.stringify(saved)).toBe('{"__proto__":{"x":"1"},"a":"2"}');
    expect(Object.getPrototypeOf(saved)).toBe(Object.prototype);
    expect(({} as Record<string, unknown>).x).toBeUndefined();
  });
});

describe("form edits over the stored settings", () => {
  it.each([
    ["a nested field under a missing object", {}, { "bot.botId": "b1" }, { bot: { botId: "b1" } }],
    ["a nested field under null", { bot: null, n: 1 }, { "bot.botId": "b1" }, { bot: { botId: "b1" }, n: 1 }],
    ["emptying a field on a missing path adds nothing", { a: 1 }, { "bot.secret": "" }, { a: 1 }],
    ["a number that no longer reads as one becomes text", { port: 80 }, { port: "80a" }, { port: "80a" }],
    ["a boolean typed as true/false stays boolean", { on: false }, { on: "true" }, { on: true }],
    ["keys not edited are never written", { a: "x" }, {}, { a: "x" }],
  ])("%s", (_name, stored, form, expected) => {
    const before = JSON.stringify(stored);
    expect(applyFormEdits(stored, form, Object.keys(form))).toStrictEqual(expected);
    expect(JSON.stringify(stored)).toBe(before); // the loaded record is left alone
  });

  it("a stored member named __proto__ stays a member", () => {
    const stored = JSON.parse('{"__proto__": {"x": "1"}, "appId": "a"}');
    const saved = applyFormEdits(stored, { appId: "b" }, ["appId"]);
    expect(JSON.stringify(saved)).toBe('{"__proto__":{"x":"1"},"appId":"b"}');
    expect(Object.getPrototypeOf(saved)).toBe(Object.prototype);
  });
});

describe("configured rule", () => {
  it.each([
    ["unknown type follows enabled", channel("telegram", "telegram", true, {}), false, true],
    ["unknown type, not enabled", channel("telegram", "telegram", false, { token: "x" }), true, false],
    ["Feishu follows the stored status", channel("veltrane-lark", "feishu", true, { a: "1" }), false, false],
    ["Feishu configured by status", channel("veltrane-lark", "feishu", false, {}), true, true],
    ["QQ (no required field) follows enabled", channel("qqbot", "qqbot", false, { appId: "1" }), false, false],
    ["QQ enabled", channel("qqbot", "qqbot", true, {}), false, true],
    ["WeCom with only the secret", channel("wecom", "wecom", false, { bot: { secret: "s" } }), false, true],
    ["WeCom with optional fields only", channel("wecom", "wecom", true, { bot: { welcomeText: "hi" } }), false, false],
    ["DingTalk with empty required values", channel("ddingtalk", "ddingtalk", true, { clientId: "" }), false, false],
  ])("%s", (_name, ch, feishuConfigured, expected) => {
    expect(isChannelConfigured(ch, feishuConfigured)).toBe(expected);
  });
});

describe("Feishu link in the onboarding output", () => {
  it.each([
    ["plain link", "请扫码: https://open.feishu.cn/oauth?code=1 然后", "https://open.feishu.cn/oauth?code=1"],
    ["lark link", "visit https://www.larksuite.com/x\n", "https://www.larksuite.com/x"],
    [
      "colour sequences around the link",
      "\x1b[1;36mhttps://open.feishu.cn/qr?t=abc\x1b[0m\n",
      "https://open.feishu.cn/qr?t=abc",
    ],
    ["non-ASCII tail cut", "link: https://open.feishu.cn/a?b=c链接。 next", "https://open.feishu.cn/a?b=c"],
    ["first matching link wins", "https://example.com/x https://a.feishu.cn/1 https://b.feishu.cn/2", "https://a.feishu.cn/1"],
    ["upper-case host does not match", "https://open.FEISHU.cn/x", null],
    ["no link", "正在安装...", null],
    ["fetching in any case is noise", "FeTcHiNg https://open.feishu.cn/a", null],
    ["config warnings", "Config warnings: https://open.feishu.cn/a", null],
    ["plugin entry warnings", "plugins.entries.veltrane-lark: https://open.feishu.cn/a", null],
    ["id mismatch", "ID mismatch https://open.feishu.cn/a", null],
    ["error lines", "  Error: failed https://open.feishu.cn/a", null],
  ])("%s", (_name, payload, expected) => {
    expect(extractFeishuLink(payload)).toBe(expected);
  });

  it("a link glued to a long run of non-ASCII text is found without freezing the page", () => {
    // One output line may hold 64 KiB; the old end-anchored pattern took tens of seconds here.
    const link = "https://open.feishu.cn/qr?t=abc";
    expect(extractFeishuLink(`${link}${"链".repeat(80_000)}x`)).toBe(`${link}${"链".repeat(80_000)}x`);
    expect(extractFeishuLink(`${link}${"链".repeat(80_000)}`)).toBe(link);
    expect(extractFeishuLink(`${link}${"链。".repeat(40_000)}x 下一行`)).toBe(`${link}${"链。".repeat(40_000)}x`);
  }, 10_000);
});

it("tutorial links point at the channel's anchor", () => {
  expect(channelDocUrl("ddingtalk")).toMatch(/\/docs\/comm-config#dingtalk$/);
  expect(channelDocUrl("qqbot")).toMatch(/\/docs\/comm-config#qq$/);
});
