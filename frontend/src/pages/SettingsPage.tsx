// Settings: an on-demand check for a newer version of this application, and the removal of
// the agent (keeping or deleting its configuration and data).

import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { AnimatePresence, motion } from "motion/react";
import { AlertTriangle, Loader2, RefreshCw, Trash2, X } from "lucide-react";
import { getAppVersion, invoke, isInsideShell } from "../lib/shell";
import { transformCallback, unregisterCallback } from "../lib/shell/core";
import { appLogger } from "../lib/logger";

export interface AppUpdate {
  version: string;
  currentVersion: string;
  downloadAndInstall: (onEvent?: (event: unknown) => void) => Promise<void>;
}

export interface SettingsPageProps {
  onEnvironmentChange: () => void;
  onAppUpdateFound: (update: AppUpdate) => void;
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
}

interface UninstallResult {
  success: boolean;
  message: string;
  error?: string | null;
}

interface UpdateInfo {
  update_available: boolean;
  current_version: string;
  latest_version: string;
  // Set when the check itself failed: the card says so instead of claiming the app is current.
  error?: string;
}

const CLOSE_AFTER_SUCCESS_MS = 2000;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/** Wraps the updater's answer into an update the root's banner can install. */
function toAppUpdate(meta: UpdateMetadata): AppUpdate {
  return {
    version: meta.version,
    currentVersion: meta.currentVersion,
    downloadAndInstall: async (onEvent) => {
      // Progress arrives over a channel: a page callback the shell runs once per message.
      const channelId = transformCallback((data: unknown) => {
        if (data && typeof data === "object" && "index" in data) {
          if ("message" in data) onEvent?.((data as { message: unknown }).message);
          return;
        }
        onEvent?.(data);
      });
      try {
        await invoke("plugin:updater|download_and_install", {
          rid: meta.rid,
          onEvent: `__CHANNEL__:${channelId}`,
        });
      } finally {
        unregisterCallback(channelId);
      }
    },
  };
}

/** Asks the self-updater whether the update feed offers a newer version. */
async function checkAppUpdate(): Promise<AppUpdate | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {});
  return meta ? toAppUpdate(meta) : null;
}

const ITEM = "flex items-start gap-2 text-sm text-gray-600";
const DOT = "mt-2 h-1.5 w-1.5 shrink-0 rounded-full bg-gray-400";

export default function SettingsPage({ onEnvironmentChange, onAppUpdateFound }: SettingsPageProps) {
  const insideShell = isInsideShell();
  const [dialogOpen, setDialogOpen] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  const [fully, setFully] = useState(false);
  const [uninstallResult, setUninstallResult] = useState<UninstallResult | null>(null);
  const [checking, setChecking] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(closeTimer.current), []);

  const checkUpdate = async () => {
    setChecking(true);
    setUpdateInfo(null);
    try {
      const update = await checkAppUpdate();
      if (update) {
        setUpdateInfo({
          update_available: true,
          current_version: update.currentVersion,
          latest_version: update.version,
        });
        onAppUpdateFound(update);
      } else {
        let version = "--";
        try {
          version = await getAppVersion();
        } catch {
          // keep "--"
        }
        setUpdateInfo({ update_available: false, current_version: version, latest_version: "" });
      }
    } catch (error) {
      appLogger.warn("应用更新检测失败", error);
      setUpdateInfo({
        update_available: false,
        current_version: "--",
        latest_version: "",
        error: errorText(error),
      });
    } finally {
      setChecking(false);
    }
  };

  const closeDialog = () => {
    clearTimeout(closeTimer.current);
    setDialogOpen(false);
    setUninstallResult(null);
    setFully(false);
  };

  const uninstall = async () => {
    setUninstalling(true);
    setUninstallResult(null);
    try {
      const result = await invoke<UninstallResult>("uninstall_veltrane", { fully });
      setUninstallResult(result);
      if (result.success) {
        onEnvironmentChange();
        clearTimeout(closeTimer.current);
        closeTimer.current = setTimeout(closeDialog, CLOSE_AFTER_SUCCESS_MS);
      }
    } catch (error) {
      setUninstallResult({
        success: false,
        message: "卸载过程中发生错误",
        error: errorText(error),
      });
    } finally {
      setUninstalling(false);
    }
  };

  return (
    <div className="h-full overflow-y-auto">
      <div className="max-w-2xl space-y-6">
        {insideShell && (
          <section
            data-testid="update-card"
            className="rounded-2xl border border-gray-100 bg-white p-6 shadow-sm"
          >
            <div className="flex items-center gap-4">
              <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-indigo-50">
                <RefreshCw className="h-5 w-5 text-indigo-600" />
              </div>
              <div className="min-w-0 flex-1">
                <h3 className="text-base font-semibold text-gray-900">应用更新</h3>
                <p className="text-sm text-gray-500">检查青鹭管家是否有新版本</p>
              </div>
              <button
                type="button"
                onClick={checkUpdate}
                disabled={checking}
                className="flex items-center gap-2 rounded-lg border border-gray-200 bg-white px-4 py-2 text-sm font-medium text-gray-700 shadow-sm transition-colors hover:bg-gray-50 disabled:cursor-not-allowed disabled:opacity-60"
              >
                {checking ? (
                  <>
                    <Loader2 className="h-4 w-4 animate-spin" />
                    检查中...
                  </>
                ) : (
                  <>
                    <RefreshCw className="h-4 w-4" />
                    检查更新
                  </>
                )}
              </button>
            </div>
            {updateInfo && (
              <p
                data-testid="update-info"
                className={`mt-4 rounded-lg px-4 py-2.5 text-sm ${
                  updateInfo.update_available
                    ? "bg-indigo-50 text-indigo-700"
                    : updateInfo.error
                      ? "bg-red-50 text-red-700"
                      : "bg-gray-50 text-gray-600"
                }`}
              >
                {updateInfo.update_available
                  ? `发现新版本 ${updateInfo.latest_version}，顶部已显示更新横幅，点击「立即更新」即可自动下载安装`
                  : updateInfo.error
                    ? `检查更新失败: ${updateInfo.error}`
                    : `当前版本 ${updateInfo.current_version}，已是最新`}
              </p>
            )}
          </section>
        )}

        <section
          data-testid="danger-card"
          className="rounded-2xl border border-red-100 bg-white p-6 shadow-sm"
        >
          <div className="flex items-center gap-4">
            <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-red-50">
              <AlertTriangle className="h-5 w-5 text-red-600" />
            </div>
            <div className="min-w-0 flex-1">
              <h3 className="text-base font-semibold text-gray-900">危险操作</h3>
              <p className="text-sm text-gray-500">以下操作不可撤销，请谨慎操作</p>
            </div>
            <button
              type="button"
              onClick={() => setDialogOpen(true)}
              className="flex items-center gap-2 rounded-lg bg-red-600 px-4 py-2 text-sm font-medium text-white shadow-sm transition-colors hover:bg-red-700"
            >
              <Trash2 className="h-4 w-4" />
              卸载 Veltrane
            </button>
          </div>
        </section>
      </div>

      {createPortal(
        <AnimatePresence>
          {dialogOpen && (
            <motion.div
              key="uninstall-backdrop"
              data-testid="uninstall-backdrop"
              className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4 backdrop-blur-sm"
              initial={{ opacity: 0 }}
              animate={{ opacity: 1 }}
              exit={{ opacity: 0 }}
            >
              <motion.div
                role="dialog"
                aria-modal="true"
                aria-labelledby="uninstall-title"
                className="w-full max-w-md overflow-hidden rounded-2xl bg-white shadow-2xl"
                initial={{ opacity: 0, scale: 0.95, y: 12 }}
                animate={{ opacity: 1, scale: 1, y: 0 }}
                exit={{ opacity: 0, scale: 0.95, y: 12 }}
                transition={{ duration: 0.18 }}
              >
                <div className="flex items-center gap-3 border-b border-gray-100 px-6 py-4">
                  <AlertTriangle className="h-5 w-5 text-red-600" />
                  <h3 id="uninstall-title" className="flex-1 text-base font-semibold text-gray-900">
                    确认卸载
                  </h3>
                  <button
                    type="button"
                    aria-label="关闭"
                    onClick={closeDialog}
                    // Closing mid-run would let the late answer pop up in a dialog opened later.
                    disabled={uninstalling}
                    className="rounded-md p-1 text-gray-400 transition-colors hover:bg-gray-100 hover:text-gray-600 disabled:cursor-not-allowed disabled:opacity-40"
                  >
                    <X className="h-5 w-5" />
                  </button>
                </div>

                <div className="px-6 py-5">
                  {uninstallResult ? (
                    <div
                      data-testid="uninstall-result"
                      className={`rounded-xl border p-4 text-sm ${
                        uninstallResult.success
                          ? "border-green-200 bg-green-50 text-green-800"
                          : "border-red-200 bg-red-50 text-red-800"
                      }`}
                    >
                      <p className="font-medium">{uninstallResult.message}</p>
                      {uninstallResult.error && (
                        <p className="mt-2 whitespace-pre-wrap break-all font-mono text-xs">
                          {uninstallResult.error}
                        </p>
                      )}
                      {uninstallResult.success && (
                        <p className="mt-2 text-xs text-green-600">对话框将自动关闭...</p>
                      )}
                    </div>
                  ) : (
                    <>
                      <p className="text-sm text-gray-800">确定要卸载 Veltrane 吗？</p>
                      <label className="mt-4 flex cursor-pointer items-start gap-3 rounded-xl border border-gray-200 bg-gray-50 p-3.5">
                        <input
                          type="checkbox"
                          checked={fully}
                          onChange={(e) => setFully(e.target.checked)}
                          className="mt-0.5 h-4 w-4 accent-red-600"
                        />
                        <span>
                          <span className="block text-sm font-medium text-gray-900">完全卸载</span>
                          <span className="mt-0.5 block text-xs text-gray-500">
                            勾选此项将同时删除veltrane所有配置以及会话历史数据 (删除 ~/.veltrane 目录)
                          </span>
                        </span>
                      </label>
                      <p className="mt-4 text-sm text-gray-700">此操作将：</p>
                      <ul className="mt-2 space-y-1.5">
                        <li className={ITEM}>
                          <span className={DOT} />
                          停止所有后台服务进程
                        </li>
                        <li className={ITEM}>
                          <span className={DOT} />
                          从沙箱中移除核心程序
                        </li>
                        {fully ? (
                          <li className="flex items-start gap-2 text-sm italic text-red-600">
                            <span className="mt-2 h-1.5 w-1.5 shrink-0 rounded-full bg-red-500" />
                            永久删除veltrane所有配置以及会话历史数据 (删除 ~/.veltrane 目录)
                          </li>
                        ) : (
                          <li className="flex items-start gap-2 text-sm text-[#e63024]">
                            <span className="mt-2 h-1.5 w-1.5 shrink-0 rounded-full bg-[#f94d3a]" />
                            保留配置数据以便下次快速恢复
                          </li>
                        )}
                      </ul>
                    </>
                  )}
                </div>

                {!uninstallResult && (
                  <div className="flex justify-end gap-3 border-t border-gray-100 bg-gray-50 px-6 py-4">
                    <button
                      type="button"
                      onClick={() => setDialogOpen(false)}
                      disabled={uninstalling}
                      className="rounded-lg border border-gray-200 bg-white px-4 py-2 text-sm font-medium text-gray-700 transition-colors hover:bg-gray-100 disabled:opacity-60"
                    >
                      取消
                    </button>
                    <button
                      type="button"
                      onClick={uninstall}
                      disabled={uninstalling}
                      className="flex items-center gap-2 rounded-lg bg-red-600 px-4 py-2 text-sm font-medium text-white shadow-sm transition-colors hover:bg-red-700 disabled:cursor-not-allowed disabled:opacity-60"
                    >
                      {uninstalling ? (
                        <>
                          <Loader2 className="h-4 w-4 animate-spin" />
                          卸载中...
                        </>
                      ) : (
                        <>
                          <Trash2 className="h-4 w-4" />
                          确认卸载
                        </>
                      )}
                    </button>
                  </div>
                )}
              </motion.div>
            </motion.div>
          )}
        </AnimatePresence>,
        document.body,
      )}
    </div>
  );
}
