// The channels that have a form on this page, and the rules that turn a channel's stored
// settings into form fields and back.

import type { ChannelConfig } from "../../lib/types";

export interface ChannelField {
  /** Dotted path into the channel's `config`. */
  key: string;
  label: string;
  type: "text" | "password";
  placeholder: string;
  required: boolean;
}

export interface ChannelDefinition {
  name: string;
  fields: ChannelField[];
  help: string;
}

export const channelDefinitions: Record<string, ChannelDefinition> = {
  feishu: {
    name: "飞书",
    fields: [],
    help: "飞书配置由安装向导自动完成，无需手动填写。",
  },
  wecom: {
    name: "企业微信",
    fields: [
      { key: "bot.botId", label: "Bot ID", type: "text", placeholder: "企业微信机器人 ID", required: true },
      { key: "bot.secret", label: "Secret", type: "password", placeholder: " 企业微信机器人 Secret", required: true },
      { key: "bot.welcomeText", label: "欢迎语", type: "text", placeholder: "机器人欢迎消息", required: false },
      {
        key: "bot.streamPlaceholderContent",
        label: "思考提示",
        type: "text",
        placeholder: "流式思考提示文字",
        required: false,
      },
    ],
    help: "从微信开放平台获取机器人 Id 和 secret",
  },
  ddingtalk: {
    name: "钉钉",
    fields: [
      { key: "clientId", label: "Client ID", type: "text", placeholder: "钉钉应用 Client ID", required: true },
      {
        key: "clientSecret",
        label: "Client Secret",
        type: "password",
        placeholder: "钉钉应用 Client Secret",
        required: true,
      },
    ],
    help: "从钉钉开放平台获取凭证",
  },
  qqbot: {
    name: "QQ",
    fields: [
      { key: "appId", label: "App ID", type: "text", placeholder: "QQ 机器人的 App ID", required: false },
      {
        key: "clientSecret",
        label: "App Secret",
        type: "password",
        placeholder: "QQ 机器人的 App Secret",
        required: false,
      },
    ],
    help: "从QQ 开放平台获取机器人的 App ID 和 App Secret",
  },
};

export function definitionOf(channelType: string): ChannelDefinition | undefined {
  return Object.prototype.hasOwnProperty.call(channelDefinitions, channelType)
    ? channelDefinitions[channelType]
    : undefined;
}

/** The product documentation site that the tutorial links point into. */
export const DOCS_SITE = "https://docs.veltrane.ai";

export const channelDocAnchors: Record<string, string> = {
  feishu: "feishu",
  wecom: "wecom",
  ddingtalk: "dingtalk",
  qqbot: "qq",
};

export function channelDocUrl(channelType: string): string {
  const anchor = Object.prototype.hasOwnProperty.call(channelDocAnchors, channelType)
    ? channelDocAnchors[channelType]
    : "";
  return `${DOCS_SITE}/docs/comm-config#${anchor}`;
}

/** The Feishu channel's id in the agent configuration. */
export const FEISHU_CHANNEL_ID = "veltrane-lark";

export type FormValues = Record<string, string>;

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Plain assignment of a key named "__proto__" would replace the object's prototype instead of
// storing the setting, and the setting would vanish from the next save.
function setOwn(target: Record<string, unknown>, key: string, value: unknown): void {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

function valueText(value: unknown): string {
  if (value === null || value === undefined) return "";
  if (Array.isArray(value)) return value.map(valueText).join(",");
  return String(value);
}

/** Stored settings → form: one dotted key per leaf value, every value as text. */
export function flattenConfig(config: unknown): FormValues {
  const form: FormValues = {};
  const walk = (node: Record<string, unknown>, prefix: string) => {
    for (const [key, value] of Object.entries(node)) {
      const path = prefix ? `${prefix}.${key}` : key;
      if (isPlainObject(value)) walk(value, path);
      else setOwn(form, path, valueText(value));
    }
  };
  if (isPlainObject(config)) walk(config, "");
  return form;
}

/**
 * Form → settings to save. "true" and "false" become booleans, empty texts are left out, and
 * the objects on the way to a key are created (and kept even when nothing ends up in them).
 */
export function unflattenForm(form: FormValues): Record<string, unknown> {
  const config: Record<string, unknown> = {};
  for (const [key, text] of Object.entries(form)) {
    const parts = key.split(".");
    const last = parts.pop() as string;
    let node = config;
    for (const part of parts) {
      // A text stored where a nested setting now goes gives way to an object, so the typed
      // value is kept instead of failing the whole save.
      const existing = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
      if (isPlainObject(existing)) {
        node = existing;
      } else {
        const created: Record<string, unknown> = {};
        setOwn(node, part, created);
        node = created;
      }
    }
    if (text === "true") setOwn(node, last, true);
    else if (text === "false") setOwn(node, last, false);
    else if (text !== "") setOwn(node, last, text);
  }
  return config;
}

function hasOwn(target: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(target, key);
}

/** The typed text in the JSON type of the value it replaces, where it still fits that type. */
function typedLike(previous: unknown, text: string): unknown {
  if (typeof previous === "number" && /^-?\d+(\.\d+)?$/.test(text.trim())) return Number(text.trim());
  if (typeof previous === "boolean" && (text === "true" || text === "false")) return text === "true";
  return text;
}

/**
 * The settings to save: the stored `config` as it was, with only the given form keys written
 * over it, and of those only the ones whose text differs from what is stored. Every other member
 * keeps its value and its JSON type. An emptied field removes its member; a changed value keeps
 * the type of the value it replaces when it still fits (a number stays a number).
 */
export function applyFormEdits(
  stored: unknown,
  form: FormValues,
  editedKeys: Iterable<string>,
): Record<string, unknown> {
  const config: Record<string, unknown> = isPlainObject(stored) ? JSON.parse(JSON.stringify(stored)) : {};
  const storedForm = flattenConfig(stored);
  for (const key of editedKeys) {
    const text = hasOwn(form, key) ? form[key] : "";
    if ((hasOwn(storedForm, key) ? storedForm[key] : "") === text) continue;

    const parts = key.split(".");
    const last = parts.pop() as string;
    let node: Record<string, unknown> | null = config;
    for (const part of parts) {
      const existing: unknown = hasOwn(node, part) ? node[part] : undefined;
      if (isPlainObject(existing)) {
        node = existing;
      } else if (text === "") {
        node = null; // nothing stored on this path: nothing to remove
        break;
      } else {
        const created: Record<string, unknown> = {};
        setOwn(node, part, created);
        node = created;
      }
    }
    if (!node) continue;
    if (text === "") delete node[last];
    else setOwn(node, last, typedLike(hasOwn(node, last) ? node[last] : undefined, text));
  }
  return config;
}

/** Whether a channel counts as configured (list badge and Feishu panel). */
export function isChannelConfigured(channel: ChannelConfig, feishuConfigured: boolean): boolean {
  const definition = definitionOf(channel.channel_type);
  if (!definition) return channel.enabled;
  if (channel.id === FEISHU_CHANNEL_ID) return feishuConfigured;
  const required = definition.fields.filter((f) => f.required);
  if (required.length === 0) return channel.enabled;
  const form = flattenConfig(channel.config);
  return required.some((f) => (Object.prototype.hasOwnProperty.call(form, f.key) ? form[f.key] : "") !== "");
}

const IGNORED_LOG_MARKERS = [
  "id mismatch",
  "config warnings",
  "plugins.entries.veltrane-lark",
  "fetching creation results",
  "fetching",
];

/**
 * The Feishu or Lark authorisation link in one chunk of the onboarding tool's output, or null.
 * Noise lines (warnings, progress, errors) never yield a link.
 */
export function extractFeishuLink(payload: string): string | null {
  const lower = payload.toLowerCase();
  if (IGNORED_LOG_MARKERS.some((marker) => lower.includes(marker))) return null;
  if (payload.trim().toLowerCase().startsWith("error:")) return null;

  const clean = payload.replace(/\x1b\[[0-9;]*m/g, "");
  const candidates = clean.match(/https:\/\/\S*/g) ?? [];
  const link = candidates.find((c) => c.includes("feishu") || c.includes("lark"));
  if (!link) return null;
  // Whatever follows the address without a space (full-width punctuation, Chinese text) is cut
  // from its end. A plain scan: a pattern anchored at the end is retried from every position
  // and takes quadratic time on a long line.
  let end = link.length;
  while (end > 0) {
    const code = link.charCodeAt(end - 1);
    if (code >= 0x20 && code <= 0x7e) break;
    end--;
  }
  return link.slice(0, end);
}
