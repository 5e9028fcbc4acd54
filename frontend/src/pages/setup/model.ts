// What the set-up wizard reads from the installer: the environment check, the progress records
// of the one-click installation, and the component rows it draws from them.

import type { LucideIcon } from "lucide-react";
import { Cpu, Package } from "lucide-react";
import type { EnvironmentStatus } from "../../lib/types";

export type { EnvironmentStatus, InstallResult } from "../../lib/types";

/** The npm registry the one-click installation uses; fixed, the user cannot change it. */
export const SETUP_NPM_REGISTRY = "https://registry.npmmirror.com/";

/** The shortest time the "checking" panel stays up, so a fast answer does not flicker. */
export const MIN_CHECK_MS = 400;
/** How long the "ready" screen stays before the wizard hands back to the application. */
export const COMPLETE_DELAY_MS = 1500;
/** The log keeps the 100 previous lines plus the newest one. */
export const MAX_LOG_LINES = 101;

export const WIZARD_FOOTER = "Veltrane Helper v2.6.1";

export type SetupStep = "disclaimer" | "check" | "install" | "complete";

export interface InstallProgress {
  step: string;
  progress: number;
  message: string;
  error: string | null;
}

export interface ComponentRowSpec {
  key: string;
  label: string;
  icon: LucideIcon;
  isReady: (status: EnvironmentStatus) => boolean;
}

// Only nodejs, git and veltrane match installer step names; the plugin rows never get live progress.
export const COMPONENT_ROWS: ComponentRowSpec[] = [
  { key: "nodejs", label: "Node.js 运行环境", icon: Cpu, isReady: (s) => s.node_version_ok },
  { key: "git", label: "Git 工具", icon: Package, isReady: (s) => s.git_installed },
  { key: "veltrane", label: "Veltrane 核心", icon: Package, isReady: (s) => s.veltrane_installed },
  { key: "qq-plugin", label: "QQ 渠道插件", icon: Package, isReady: (s) => s.qq_plugin_installed },
  {
    key: "wecom-plugin",
    label: "企业微信渠道插件",
    icon: Package,
    isReady: (s) => s.wecom_plugin_installed,
  },
  {
    key: "ddingtalk-plugin",
    label: "钉钉渠道插件",
    icon: Package,
    isReady: (s) => s.ddingtalk_plugin_installed,
  },
];

/** The rejected value of a command call as the text shown to the user. */
export function errorText(error: unknown): string {
  return String(error);
}
