import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { AlertCircle, CheckCircle2, Download, Loader2, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import Header from "./components/Header";
import Sidebar, { type PageId } from "./components/Sidebar";
import Toast from "./components/Toast";
import { checkForAppUpdate, relaunch, type AppUpdate, type DownloadEvent } from "./appUpdate";
import { appLogger } from "./lib/logger";
import { api, invoke, isInsideShell } from "./lib/shell";
import { useShownState } from "./lib/state";
import type { EnvironmentStatus, InstallResult, ServiceStatus } from "./lib/types";
import SetupWizard from "./pages/SetupWizard";
import DashboardPage from "./pages/DashboardPage";
import AIConfig from "./pages/ai/AIConfig";
import ChannelsPage from "./pages/channels/ChannelsPage";
import AdvancedPage from "./pages/advanced/AdvancedPage";
import SettingsPage from "./pages/SettingsPage";
import HelpPage from "./pages/HelpPage";

export interface UpdateCheckResult {
  update_available: boolean;
  current_version: string | null;
  latest_version: string | null;
  error: string | null;
}

const AGENT_UPDATE_DELAY_MS = 2000;
const APP_UPDATE_DELAY_MS = 4000;
const APP_UPDATE_INTERVAL_MS = 30 * 60 * 1000;
const STATUS_POLL_MS = 3000;
const AGENT_BANNER_HIDE_MS = 3000;

const MB = 1024 * 1024;

/** What the header shows of the status: a poll that changes only the uptime renders nothing. */
const headerPart = (status: ServiceStatus | null) => status && status.running;

function Splash() {
  return (
    <div
      data-testid="splash"
      className="flex h-full flex-col items-center justify-center gap-4 bg-gray-50 bg-[radial-gradient(circle_at_50%_40%,rgba(249,77,58,0.06),transparent_60%)]"
    >
      <img src="/logo.png" alt="" width={64} height={64} className="h-16 w-16 animate-pulse" />
      <p className="text-sm text-gray-500">正在启动...</p>
    </div>
  );
}

const bannerMotion = {
  initial: { y: -64, opacity: 0 },
  animate: { y: 0, opacity: 1 },
  exit: { y: -64, opacity: 0 },
  transition: { type: "spring" as const, stiffness: 300, damping: 30 },
};

export default function App() {
  const [currentPage, setCurrentPage] = useState<PageId>("dashboard");
  const [envKnown, setEnvKnown] = useState(false);
  const [envStatus, setEnvStatus] = useState<EnvironmentStatus | null>(null);
  const [serviceStatus, setServiceStatus] = useShownState<ServiceStatus | null>(null, headerPart);
  const [serviceAction, setServiceAction] = useState(false);
  const [serviceError, setServiceError] = useState<{ id: number; message: string } | null>(null);

  const [agentUpdate, setAgentUpdate] = useState<UpdateCheckResult | null>(null);
  const [agentBanner, setAgentBanner] = useState(false);
  const [agentUpdating, setAgentUpdating] = useState(false);
  const [agentResult, setAgentResult] = useState<InstallResult | null>(null);

  const [appUpdate, setAppUpdate] = useState<AppUpdate | null>(null);
  const [appBanner, setAppBanner] = useState(false);
  const [appUpdating, setAppUpdating] = useState(false);
  const [appProgress, setAppProgress] = useState("");
  const [appError, setAppError] = useState<string | null>(null);

  const hideAgentTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const checkEnvironment = useCallback(async () => {
    if (!isInsideShell()) {
      appLogger.warn("不在桌面应用环境中运行，跳过环境检查");
      setEnvKnown(true);
      return;
    }
    appLogger.info("开始检查系统环境...");
    try {
      const status = await invoke<EnvironmentStatus>("check_environment");
      appLogger.info("环境检查完成", status);
      setEnvStatus(status);
    } catch (error) {
      appLogger.error("环境检查失败", error);
    }
    setEnvKnown(true);
  }, []);

  const pollServiceStatus = useCallback(async () => {
    if (!isInsideShell()) return;
    try {
      setServiceStatus(await api.getServiceStatus());
    } catch {
      // Keep the last status; the next poll tries again.
    }
  }, [setServiceStatus]);

  const checkAgentUpdate = useCallback(async () => {
    if (!isInsideShell()) return;
    appLogger.info("检查 Veltrane 更新...");
    try {
      const result = await invoke<UpdateCheckResult>("check_veltrane_update");
      appLogger.info("更新检查结果", result);
      setAgentUpdate(result);
      if (result.update_available) setAgentBanner(true);
    } catch (error) {
      appLogger.error("检查更新失败", error);
    }
  }, []);

  const checkAppUpdate = useCallback(async () => {
    if (!isInsideShell()) return;
    try {
      const update = await checkForAppUpdate();
      if (update) {
        appLogger.info("发现应用新版本", update.version);
        setAppUpdate(update);
        setAppBanner(true);
      }
    } catch (error) {
      // Offline, no feed, or no updater in this build: never the user's concern.
      appLogger.debug("应用更新检测失败", error);
    }
  }, []);

  useEffect(() => {
    appLogger.info("🐚 App 组件已挂载");
    void checkEnvironment();
    if (!isInsideShell()) return;

    const agentTimer = setTimeout(() => void checkAgentUpdate(), AGENT_UPDATE_DELAY_MS);
    const appTimer = setTimeout(() => void checkAppUpdate(), APP_UPDATE_DELAY_MS);
    const appInterval = setInterval(() => void checkAppUpdate(), APP_UPDATE_INTERVAL_MS);
    void pollServiceStatus();
    const pollInterval = setInterval(() => void pollServiceStatus(), STATUS_POLL_MS);
    return () => {
      clearTimeout(agentTimer);
      clearTimeout(appTimer);
      clearInterval(appInterval);
      clearInterval(pollInterval);
      if (hideAgentTimer.current) clearTimeout(hideAgentTimer.current);
    };
  }, [checkEnvironment, checkAgentUpdate, checkAppUpdate, pollServiceStatus]);

  const navigate = useCallback(
    (page: string) => {
      appLogger.action("页面切换", { from: currentPage, to: page });
      setCurrentPage(page as PageId);
    },
    [currentPage],
  );

  const serviceActionHandler = (action: () => Promise<unknown>, failure: string) => async () => {
    if (!isInsideShell()) return;
    setServiceAction(true);
    try {
      await action();
      await pollServiceStatus();
    } catch (error) {
      appLogger.error(failure, error);
      setServiceError((prev) => ({ id: (prev?.id ?? 0) + 1, message: `${failure}: ${String(error)}` }));
    } finally {
      setServiceAction(false);
    }
  };
  const onStart = serviceActionHandler(api.startService, "启动服务失败");
  const onStop = serviceActionHandler(api.stopService, "停止服务失败");
  const onRestart = serviceActionHandler(api.restartService, "重启服务失败");

  const updateAgent = async () => {
    setAgentUpdating(true);
    setAgentResult(null);
    try {
      const result = await invoke<InstallResult>("update_veltrane");
      setAgentResult(result);
      if (result.success) {
        void checkEnvironment();
        if (hideAgentTimer.current) clearTimeout(hideAgentTimer.current);
        hideAgentTimer.current = setTimeout(() => {
          setAgentBanner(false);
          setAgentResult(null);
        }, AGENT_BANNER_HIDE_MS);
      }
    } catch (error) {
      setAgentResult({ success: false, message: "更新过程中发生错误", error: String(error) });
    } finally {
      setAgentUpdating(false);
    }
  };

  const installAppUpdate = async () => {
    if (!appUpdate) return;
    setAppUpdating(true);
    setAppError(null);
    setAppProgress("正在下载...");
    let total = 0;
    let done = 0;
    try {
      await appUpdate.downloadAndInstall((raw) => {
        const event = raw as DownloadEvent;
        switch (event.event) {
          case "Started":
            total = event.data?.contentLength ?? 0;
            setAppProgress(total > 0 ? `正在下载 0 / ${(total / MB).toFixed(1)} MB` : "正在下载...");
            break;
          case "Progress":
            done += event.data?.chunkLength ?? 0;
            setAppProgress(
              total > 0
                ? `正在下载 ${(done / MB).toFixed(1)} / ${(total / MB).toFixed(1)} MB`
                : `已下载 ${(done / 1024).toFixed(0)} KB`,
            );
            break;
          case "Finished":
            setAppProgress("正在安装...");
            break;
        }
      });
      setAppProgress("安装完成，即将重启...");
      await relaunch();
    } catch (error) {
      appLogger.error("更新安装失败", error);
      setAppError(`更新安装失败: ${String(error)}`);
      setAppProgress("");
      setAppUpdating(false);
    }
  };

  const onAppUpdateFound = useCallback((update: AppUpdate) => {
    setAppUpdate(update);
    setAppBanner(true);
  }, []);

  // The page keeps its element while only the service status changes, so a poll re-renders
  // the header alone.
  const page = useMemo(() => {
    switch (currentPage) {
      case "dashboard":
        return <DashboardPage key="dashboard" onNavigate={navigate} />;
      case "ai":
        return <AIConfig key="ai" />;
      case "channels":
        return <ChannelsPage key="channels" />;
      case "advanced":
        return <AdvancedPage key="advanced" />;
      case "settings":
        return (
          <SettingsPage
            key="settings"
            onEnvironmentChange={() => void checkEnvironment()}
            onAppUpdateFound={onAppUpdateFound}
          />
        );
      case "help":
        return <HelpPage key="help" />;
    }
  }, [currentPage, navigate, checkEnvironment, onAppUpdateFound]);

  if (!envKnown) return <Splash />;

  if (envStatus && !envStatus.ready) {
    return (
      <SetupWizard
        onComplete={() => {
          appLogger.info("安装向导完成");
          void checkEnvironment();
        }}
      />
    );
  }


  return (
    <div className="relative flex h-full gap-4 bg-gray-100 p-4">
      <div className="pointer-events-none fixed inset-x-0 top-0 z-50 flex flex-col">
        <AnimatePresence>
          {agentBanner && (
            <motion.div
              key="agent-banner"
              data-testid="agent-update-banner"
              {...bannerMotion}
              className="pointer-events-auto flex items-center gap-3 bg-gradient-to-r from-pelk-600 to-purple-600 px-6 py-3 text-white shadow-lg"
            >
              {agentResult?.success ? (
                <CheckCircle2 size={20} className="shrink-0 text-green-300" />
              ) : agentResult ? (
                <AlertCircle size={20} className="shrink-0 text-red-300" />
              ) : (
                <Download size={20} className="shrink-0" />
              )}
              <div className="min-w-0 flex-1 text-sm">
                {agentResult ? (
                  <p className={agentResult.success ? "text-green-200" : "text-red-200"}>
                    {agentResult.message}
                  </p>
                ) : (
                  <>
                    <p className="font-semibold">发现新版本 Veltrane {agentUpdate?.latest_version}</p>
                    <p className="text-xs text-white/75">当前版本: {agentUpdate?.current_version}</p>
                  </>
                )}
              </div>
              {!agentResult && (
                <button
                  type="button"
                  disabled={agentUpdating}
                  onClick={() => void updateAgent()}
                  className="inline-flex items-center gap-1.5 rounded-lg bg-white px-4 py-1.5 text-sm font-medium text-pelk-600 shadow-sm transition-colors hover:bg-pelk-50 disabled:opacity-70"
                >
                  {agentUpdating ? (
                    <>
                      <Loader2 size={16} className="animate-spin" />
                      更新中...
                    </>
                  ) : (
                    <>
                      <Download size={16} />
                      立即更新
                    </>
                  )}
                </button>
              )}
              <button
                type="button"
                aria-label="关闭"
                onClick={() => {
                  setAgentBanner(false);
                  setAgentResult(null);
                }}
                className="rounded-md p-1 text-white/80 transition-colors hover:bg-white/15 hover:text-white"
              >
                <X size={18} />
              </button>
            </motion.div>
          )}
          {appBanner && appUpdate && (
            <motion.div
              key="app-banner"
              data-testid="app-update-banner"
              {...bannerMotion}
              className="pointer-events-auto flex items-center gap-3 bg-gradient-to-r from-indigo-600 to-blue-500 px-6 py-3 text-white shadow-lg"
            >
              <Download size={20} className="shrink-0" />
              <div className="min-w-0 flex-1 text-sm">
                <p className="font-semibold">发现青鹭管家新版本 {appUpdate.version}</p>
                <p className="text-xs text-white/75">
                  {appProgress || `当前版本: ${appUpdate.currentVersion}`}
                </p>
                {appError && !appUpdating && (
                  <p data-testid="app-update-error" className="break-all text-xs text-red-200">
                    {appError}
                  </p>
                )}
              </div>
              <button
                type="button"
                disabled={appUpdating}
                onClick={() => void installAppUpdate()}
                className="inline-flex items-center gap-1.5 rounded-lg bg-white px-4 py-1.5 text-sm font-medium text-indigo-600 shadow-sm transition-colors hover:bg-indigo-50 disabled:opacity-70"
              >
                {appUpdating ? (
                  <>
                    <Loader2 size={16} className="animate-spin" />
                    {appProgress || "更新中..."}
                  </>
                ) : (
                  <>
                    <Download size={16} />
                    立即更新
                  </>
                )}
              </button>
              <button
                type="button"
                aria-label="关闭"
                disabled={appUpdating}
                onClick={() => {
                  setAppBanner(false);
                  setAppUpdate(null);
                  setAppError(null);
                }}
                className="rounded-md p-1 text-white/80 transition-colors hover:bg-white/15 hover:text-white disabled:opacity-40"
              >
                <X size={18} />
              </button>
            </motion.div>
          )}
        </AnimatePresence>
      </div>

      <Sidebar currentPage={currentPage} onNavigate={navigate} />

      <main className="flex min-w-0 flex-1 flex-col overflow-hidden rounded-2xl bg-white shadow-sm ring-1 ring-gray-100">
        <Header
          currentPage={currentPage}
          serviceStatus={serviceStatus}
          onStart={() => void onStart()}
          onStop={() => void onStop()}
          onRestart={() => void onRestart()}
          actionLoading={serviceAction}
        />
        <div className="min-h-0 flex-1 overflow-y-auto p-6">{page}</div>
      </main>

      <AnimatePresence>
        {serviceError && (
          <Toast
            key={serviceError.id}
            message={serviceError.message}
            type="error"
            onClose={() => setServiceError((cur) => (cur && cur.id === serviceError.id ? null : cur))}
          />
        )}
      </AnimatePresence>
    </div>
  );
}
