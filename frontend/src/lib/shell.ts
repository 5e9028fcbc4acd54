// The services every page uses to reach the desktop shell: the invoke wrappers, the `api`
// command table, opening addresses, shell events and the application's version.

import { invoke as shellInvoke, isShellPresent, type InvokeArgs } from "./shell/core";
import { listen, type ShellEvent } from "./shell/event";
import { getVersion } from "./shell/app";
import { open } from "./shell/shell-plugin";
import { apiLogger } from "./logger";
import { redactArgs, redactResult } from "./redact";
import type {
  AiTestResult,
  ChannelConfig,
  ChannelTestResult,
  DiagnosticResult,
  ServiceStatus,
  SystemInfo,
} from "./types";

export type { ShellEvent };

/** True when the page runs inside the desktop shell (not in an ordinary browser). */
export function isInsideShell(): boolean {
  return isShellPresent();
}

/** The shell's own invoke: resolves with the command's JSON result, rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return shellInvoke<T>(cmd, args);
}

export const NOT_IN_SHELL_MESSAGE = "当前页面不在桌面应用环境中运行，请通过青鹭管家桌面应用启动";

/**
 * `invoke` with call, response and error lines of the `API` logger. Errors pass through
 * unchanged. Secrets in the arguments and the result are masked in what is logged.
 */
export async function invokeLogged<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  if (!isInsideShell()) {
    throw new Error(NOT_IN_SHELL_MESSAGE);
  }
  apiLogger.apiCall(cmd, redactArgs(cmd, args));
  try {
    const result = await invoke<T>(cmd, args);
    apiLogger.apiResponse(cmd, redactResult(cmd, result));
    return result;
  } catch (error) {
    apiLogger.apiError(cmd, error);
    throw error;
  }
}

export const api = {
  getServiceStatus: () => invokeLogged<ServiceStatus>("get_service_status"),
  startService: () => invokeLogged<string>("start_service"),
  stopService: () => invokeLogged<string>("stop_service"),
  restartService: () => invokeLogged<string>("restart_service"),
  getLogs: (lines?: number) => invokeLogged<string[]>("get_logs", { lines }),
  clearServiceLogs: () => invokeLogged<string>("clear_service_logs"),

  getSystemInfo: () => invokeLogged<SystemInfo>("get_system_info"),
  checkVeltraneInstalled: () => invokeLogged<boolean>("check_veltrane_installed"),
  getVeltraneVersion: () => invokeLogged<string | null>("get_veltrane_version"),

  getConfig: () => invokeLogged<unknown>("get_config"),
  saveConfig: (config: unknown) => invokeLogged<string>("save_config", { config }),
  getEnvValue: (key: string) => invokeLogged<string | null>("get_env_value", { key }),
  saveEnvValue: (key: string, value: string) =>
    invokeLogged<string>("save_env_value", { key, value }),

  getAIProviders: () => invokeLogged<unknown>("get_ai_providers"),
  getOfficialProviders: () => invokeLogged<unknown>("get_official_providers"),
  getAIConfig: () => invokeLogged<unknown>("get_ai_config"),
  saveProvider: (
    providerName: string,
    baseUrl: string,
    apiKey: string | null | undefined,
    apiType: string,
    models: unknown[],
  ) =>
    invokeLogged<string>("save_provider", { providerName, baseUrl, apiKey, apiType, models }),
  deleteProvider: (providerName: string) =>
    invokeLogged<string>("delete_provider", { providerName }),
  setPrimaryModel: (modelId: string) => invokeLogged<string>("set_primary_model", { modelId }),
  addAvailableModel: (modelId: string) =>
    invokeLogged<string>("add_available_model", { modelId }),
  removeAvailableModel: (modelId: string) =>
    invokeLogged<string>("remove_available_model", { modelId }),

  getChannelsConfig: () => invokeLogged<ChannelConfig[]>("get_channels_config"),
  saveChannelConfig: (channel: ChannelConfig) =>
    invokeLogged<string>("save_channel_config", { channel }),

  runDoctor: () => invokeLogged<DiagnosticResult[]>("run_doctor"),
  testAIConnection: () => invokeLogged<AiTestResult>("test_ai_connection"),
  testChannel: (channelType: string) =>
    invokeLogged<ChannelTestResult>("test_channel", { channelType }),
};

/** Opens an address with the desktop's default handler (or the given program). */
export function openUrl(url: string, openWith?: string): Promise<void> {
  return open(url, openWith);
}

/**
 * Subscribes `handler` to a shell event and returns the function that ends the subscription.
 * The returned function may be called at once (for example from an effect's clean-up before
 * the shell has answered `listen`): the subscription is then dropped as soon as it exists and
 * the handler never runs.
 */
export function listenEvent<T>(event: string, handler: (event: ShellEvent<T>) => void): () => void {
  let active = true;
  let unlisten: (() => void) | null = null;

  listen<T>(event, (received) => {
    if (active) handler(received);
  }).then(
    (fn) => {
      if (active) unlisten = fn;
      else fn();
    },
    (error) => {
      apiLogger.error(`事件订阅失败: ${event}`, error);
    },
  );

  return () => {
    if (!active) return;
    active = false;
    unlisten?.();
    unlisten = null;
  };
}

/** The application's version text from the shell, for example "2.6.1". */
export function getAppVersion(): Promise<string> {
  return getVersion();
}
