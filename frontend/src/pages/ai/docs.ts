import { isInsideShell, openUrl } from "../../lib/shell";

/** The product documentation site the "配置教程" buttons point into. */
export const DOCS_SITE = "https://docs.veltrane.ai";

/** Anchor on the model-configuration page for each provider id that has a section there. */
export const providerDocAnchors: Record<string, string> = {
  deepseek: "deepseek",
  qwen: "qwen",
  glm: "zhipu",
  qianfan: "baidu",
  doubao: "volcengine",
  moonshot: "moonshot",
  hunyuan: "hunyuan",
  minimax: "minimax",
  "aliyun-qwen": "qwen",
  "zhipu-ai": "zhipu",
  "baidu-eb": "baidu",
  "volc-engine": "volcengine",
  "moonshot-ai": "moonshot",
  "tencent-hunyuan": "hunyuan",
  ollama: "ollama",
};

export function hasDocLink(providerId: string | null | undefined): boolean {
  return !!providerId && Object.prototype.hasOwnProperty.call(providerDocAnchors, providerId);
}

export function docLink(providerId: string): string {
  return `${DOCS_SITE}/docs/llm-config#${providerDocAnchors[providerId]}`;
}

/** Opens a provider's tutorial in the system browser (a new window outside the shell). */
export function openProviderDoc(providerId: string): void {
  const url = docLink(providerId);
  if (isInsideShell()) {
    void openUrl(url).catch(() => window.open(url, "_blank"));
  } else {
    window.open(url, "_blank");
  }
}
