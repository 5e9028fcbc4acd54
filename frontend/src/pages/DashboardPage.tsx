import { useCallback, useEffect, useState } from "react";
import {
  AlertTriangle,
  Bot,
  CheckCircle2,
  ChevronRight,
  ExternalLink,
  Loader2,
  MessageSquare,
  Settings,
} from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import ServiceStatusCard, { formatUptime } from "../components/ServiceStatusCard";
import Toast from "../components/Toast";
import { api, invoke, isInsideShell, openUrl } from "../lib/shell";
import { useShownState } from "../lib/state";
import type { ServiceStatus } from "../lib/types";

export interface DashboardPageProps {
  onNavigate: (page: string) => void;
}

interface AiSummary {
  configured: boolean;
  primaryModel: string | null;
  /** Set when the AI configuration could not be read: the card then knows nothing. */
  error?: string;
}

interface ChannelSummary {
  id: string;
  type: string;
  enabled: boolean;
}

interface AiConfigOverview {
  primary_model?: string | null;
  configured_providers?: unknown[];
}

interface ChannelEntry {
  id: string;
  channel_type: string;
  enabled: boolean;
}

const CHANNEL_NAMES: Record<string, string> = {
  feishu: "飞书",
  wecom: "企业微信",
  ddingtalk: "钉钉",
  qqbot: "QQ",
  whatsapp: "WhatsApp",
};

/** The badge name of a channel type; an unknown type shows as itself. */
function channelName(type: string): string {
  return Object.hasOwn(CHANNEL_NAMES, type) ? CHANNEL_NAMES[type] : type;
}

/**
 * The status as the card shows it: the uptime by the minute, the memory to a tenth of a MB. A
 * poll whose answer shows the same renders nothing.
 */
const shownStatus = (status: ServiceStatus | null) =>
  status && [
    status.running,
    formatUptime(status.uptime_seconds),
    status.uptime_seconds != null,
    status.memory_mb?.toFixed(1) ?? null,
  ];

const GATEWAY_FALLBACK_URL = "http://localhost:18789";

/** The model part of "provider/model": everything after the first "/". */
export function displayModel(primary: string): string {
  const slash = primary.indexOf("/");
  return slash >= 0 ? primary.slice(slash + 1) : primary;
}

/** Opens the gateway's own web dashboard, with its token when the address can be had. */
export function useOpenDashboard() {
  const [opening, setOpening] = useState(false);
  const openDashboard = useCallback(async () => {
    setOpening(true);
    try {
      const url = await invoke<string>("get_dashboard_url");
      await openUrl(url);
    } catch (error) {
      console.error("打开 Dashboard 失败:", error);
      // After an awaited call the window no longer counts a window.open as the user's click and
      // refuses to hand it on, so the desktop handler is asked directly; window.open is left
      // for when that fails.
      try {
        await openUrl(GATEWAY_FALLBACK_URL);
      } catch {
        window.open(GATEWAY_FALLBACK_URL, "_blank");
      }
    } finally {
      setOpening(false);
    }
  }, []);
  return { openDashboard, opening };
}

export default function DashboardPage({ onNavigate }: DashboardPageProps) {
  const insideShell = isInsideShell();
  const [status, setStatus] = useShownState<ServiceStatus | null>(null, shownStatus);
  const [loading, setLoading] = useShownState(true, (value) => value);
  const [actionLoading, setActionLoading] = useState(false);
  const [ai, setAi] = useState<AiSummary | null>(null);
  const [channels, setChannels] = useState<ChannelSummary[]>([]);
  const { openDashboard, opening } = useOpenDashboard();
  const [actionError, setActionError] = useState<{ id: number; message: string } | null>(null);

  const fetchStatus = useCallback(async () => {
    if (insideShell) {
      try {
        setStatus(await api.getServiceStatus());
      } catch {
        // The next poll tries again.
      }
    }
    setLoading(false);
  }, [insideShell, setStatus, setLoading]);

  useEffect(() => {
    let alive = true;
    void fetchStatus();
    if (!insideShell) return;

    invoke<AiConfigOverview>("get_ai_config").then(
      (config) => {
        if (!alive) return;
        const primary = config.primary_model ?? null;
        setAi({
          configured: (config.configured_providers?.length ?? 0) > 0 && !!primary,
          primaryModel: primary ? displayModel(primary) : null,
        });
      },
      (error) => {
        if (alive) setAi({ configured: false, primaryModel: null, error: String(error) });
      },
    );

    invoke<ChannelEntry[]>("get_channels_config").then(
      (list) => {
        if (!alive) return;
        setChannels(list.map((c) => ({ id: c.id, type: c.channel_type, enabled: c.enabled })));
      },
      () => undefined,
    );

    const timer = setInterval(() => void fetchStatus(), 3000);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [insideShell, fetchStatus]);

  const runAction = useCallback(
    async (action: () => Promise<unknown>, failure: string) => {
      if (!insideShell) return;
      setActionLoading(true);
      try {
        await action();
        await fetchStatus();
      } catch (error) {
        console.error(failure, error);
        // The card alone would only fall back to the old state: say what went wrong.
        setActionError((prev) => ({ id: (prev?.id ?? 0) + 1, message: `${failure} ${String(error)}` }));
      } finally {
        setActionLoading(false);
      }
    },
    [insideShell, fetchStatus],
  );

  const running = status?.running === true;
  const enabledChannels = channels.filter((c) => c.enabled);
  const aiConfigured = ai?.configured === true;

  const modelText = loading
    ? "检测中..."
    : ai?.error !== undefined
      ? "状态未知"
      : ai?.primaryModel
        ? ai.primaryModel
        : "未配置";
  const channelText = loading
    ? "检测中..."
    : enabledChannels.length > 0
      ? `已启用 ${enabledChannels.length} 个渠道`
      : "未启用任何渠道";

  const openButton = insideShell && running && (
    <button
      type="button"
      onClick={() => void openDashboard()}
      disabled={opening || !running}
      title={running ? "打开 Web Dashboard" : "请先启动服务"}
      className="inline-flex items-center gap-1 text-sm font-medium text-pelk-600 transition-colors hover:text-pelk-500 disabled:cursor-not-allowed disabled:opacity-50"
    >
      {opening ? <Loader2 size={14} className="animate-spin" /> : <ExternalLink size={14} />}
      打开 Dashboard
    </button>
  );

  return (
    // The page reaches over the panel's padding so the glows fade out at the panel's own edges;
    // its content keeps the usual 24-pixel inset.
    <div className="relative -m-6 h-[calc(100%+3rem)] overflow-hidden">
      {/* Soft glows drawn as radial gradients: a blur filter gets clipped to a box in WebKitGTK. */}
      <div className="pointer-events-none absolute -top-40 -right-40 h-96 w-96 rounded-full bg-[radial-gradient(circle,rgba(249,77,58,0.12)_0%,rgba(249,77,58,0)_70%)]" />
      <div className="pointer-events-none absolute -bottom-40 -left-40 h-96 w-96 rounded-full bg-[radial-gradient(circle,rgba(14,165,233,0.12)_0%,rgba(14,165,233,0)_70%)]" />

      <div className="relative h-full space-y-5 overflow-y-auto p-6">
        <AnimatePresence>
          {ai && !ai.configured && ai.error === undefined && (
            <motion.div
              key="ai-banner"
              initial={{ opacity: 0, y: -12 }}
              animate={{ opacity: 1, y: 0 }}
              exit={{ opacity: 0, y: -12 }}
              className="flex items-center gap-4 rounded-2xl border border-pelk-200 bg-pelk-50 px-5 py-4"
            >
              <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-xl bg-pelk-100 text-pelk-600">
                <AlertTriangle size={20} />
              </div>
              <div className="min-w-0 flex-1">
                <p className="font-semibold text-pelk-900">尚未配置 AI 模型</p>
                <p className="text-sm text-pelk-600/80">Veltrane 需要至少一个 AI 模型才能正常工作</p>
              </div>
              <button
                type="button"
                onClick={() => onNavigate("ai")}
                className="inline-flex shrink-0 items-center gap-1.5 rounded-lg bg-pelk-500 px-4 py-2 text-sm font-medium text-white shadow-sm shadow-pelk-500/30 transition-colors hover:bg-pelk-600"
              >
                <Bot size={16} />
                去配置
              </button>
            </motion.div>
          )}
        </AnimatePresence>

        <ServiceStatusCard
          variant="simple"
          status={status}
          loading={loading}
          actionLoading={actionLoading}
          onStart={() => void runAction(api.startService, "启动失败:")}
          onStop={() => void runAction(api.stopService, "停止失败:")}
          onRestart={() => void runAction(api.restartService, "重启失败:")}
          extraActions={openButton || undefined}
        />

        <div className="grid grid-cols-1 gap-5 lg:grid-cols-2">
          <div className="rounded-2xl border border-gray-100 border-l-4 border-l-violet-500 bg-white p-5 shadow-sm">
            <div className="flex items-start gap-4">
              <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-violet-50 text-violet-500">
                <Bot size={22} />
              </div>
              <div className="min-w-0 flex-1">
                <p className="text-xs font-medium text-gray-400">当前使用的模型</p>
                <p data-testid="model-name" className="mt-1 truncate text-base font-semibold text-gray-900">
                  {modelText}
                </p>
              </div>
              <button
                type="button"
                title="AI 配置"
                aria-label="AI 配置"
                onClick={() => onNavigate("ai")}
                className="rounded-lg p-2 text-gray-400 transition-colors hover:bg-gray-100 hover:text-gray-700"
              >
                <Settings size={18} />
              </button>
            </div>
            <div className="mt-4">
              {ai?.error !== undefined ? (
                <p data-testid="ai-error" className="break-all text-xs text-gray-500">
                  读取 AI 配置失败: {ai.error}
                </p>
              ) : aiConfigured ? (
                <span className="inline-flex items-center gap-1.5 rounded-full bg-green-50 px-3 py-1 text-xs font-medium text-green-600">
                  <CheckCircle2 size={14} />
                  AI 服务已就绪
                </span>
              ) : (
                !loading && (
                  <button
                    type="button"
                    onClick={() => onNavigate("ai")}
                    className="flex w-full items-center justify-center gap-1 rounded-lg border border-violet-200 bg-violet-50 py-2 text-sm font-medium text-violet-600 transition-colors hover:bg-violet-100"
                  >
                    去设置
                    <ChevronRight size={16} />
                  </button>
                )
              )}
            </div>
          </div>

          <div className="rounded-2xl border border-gray-100 border-l-4 border-l-sky-500 bg-white p-5 shadow-sm">
            <div className="flex items-start gap-4">
              <div className="flex h-11 w-11 shrink-0 items-center justify-center rounded-xl bg-sky-50 text-sky-500">
                <MessageSquare size={22} />
              </div>
              <div className="min-w-0 flex-1">
                <p className="text-xs font-medium text-gray-400">消息渠道</p>
                <p data-testid="channel-summary" className="mt-1 truncate text-base font-semibold text-gray-900">
                  {channelText}
                </p>
              </div>
              <button
                type="button"
                title="消息渠道"
                aria-label="消息渠道"
                onClick={() => onNavigate("channels")}
                className="rounded-lg p-2 text-gray-400 transition-colors hover:bg-gray-100 hover:text-gray-700"
              >
                <Settings size={18} />
              </button>
            </div>
            <div className="mt-4">
              {enabledChannels.length === 0 ? (
                !loading && (
                  <button
                    type="button"
                    onClick={() => onNavigate("channels")}
                    className="flex w-full items-center justify-center gap-1 rounded-lg border border-sky-200 bg-sky-50 py-2 text-sm font-medium text-sky-600 transition-colors hover:bg-sky-100"
                  >
                    去设置
                    <ChevronRight size={16} />
                  </button>
                )
              ) : (
                <div className="flex flex-wrap gap-2">
                  {enabledChannels.map((c) => (
                    <span
                      key={c.id}
                      className="inline-flex items-center gap-1.5 rounded-full bg-green-50 px-3 py-1 text-xs font-medium text-green-600"
                    >
                      <span className="h-1.5 w-1.5 rounded-full bg-green-500" />
                      {channelName(c.type)}
                    </span>
                  ))}
                </div>
              )}
            </div>
          </div>
        </div>
      </div>

      <AnimatePresence>
        {actionError && (
          <Toast
            key={actionError.id}
            message={actionError.message}
            type="error"
            onClose={() => setActionError((cur) => (cur && cur.id === actionError.id ? null : cur))}
          />
        )}
      </AnimatePresence>
    </div>
  );
}
