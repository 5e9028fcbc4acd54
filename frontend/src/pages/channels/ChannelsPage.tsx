import { useCallback, useEffect, useRef, useState } from "react";
import { motion } from "motion/react";
import {
  AlertTriangle,
  Check,
  CheckCircle2,
  ChevronRight,
  ExternalLink,
  Eye,
  EyeOff,
  Loader2,
  Play,
  Trash2,
  XCircle,
  Zap,
} from "lucide-react";
import QRCode from "qrcode";
import Spinner from "../../components/Spinner";
import { invoke, listenEvent } from "../../lib/shell";
import type { ChannelConfig, ChannelTestResult } from "../../lib/types";
import {
  FEISHU_CHANNEL_ID,
  applyFormEdits,
  channelDocUrl,
  definitionOf,
  extractFeishuLink,
  flattenConfig,
  isChannelConfigured,
  type FormValues,
} from "./channelForm";
import FeishuOnboardingPanel from "./FeishuOnboardingPanel";
import Modal from "../../components/Modal";
import RestartPrompt from "./RestartPrompt";

interface FeishuPluginStatus {
  installed: boolean;
  configured: boolean;
  version: string | null;
  plugin_name: string | null;
}

/** What a result box reports on: its heading follows the action that produced it. */
type ResultKind = "test" | "clear" | "save" | "feishu";

interface ResultBox {
  kind: ResultKind;
  /** The channel the answer belongs to; the box shows only while that channel is selected. */
  channelId: string;
  success: boolean;
  message: string;
  error: string | null;
}

const RESULT_HEADINGS: Record<ResultKind, [string, string]> = {
  test: ["测试成功", "测试失败"],
  clear: ["清空成功", "清空失败"],
  save: ["保存成功", "保存失败"],
  feishu: ["飞书配置向导已启动", "飞书配置向导启动失败"],
};

const EMPTY_FEISHU_STATUS: FeishuPluginStatus = {
  installed: false,
  configured: false,
  version: null,
  plugin_name: null,
};

export const INSTALLED_FLAG = "plugin_installed_lark";
export const CONFIGURED_FLAG = "plugin_configured_lark";

/** Status checks after a finished onboarding: how many, and the wait between them. */
const FEISHU_CONFIRM_ATTEMPTS = 10;
const FEISHU_CONFIRM_DELAY_MS = 500;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function setFlag(key: string, on: boolean): void {
  if (on) localStorage.setItem(key, "true");
  else localStorage.removeItem(key);
}

const secondaryButton =
  "inline-flex items-center gap-2 rounded-xl border px-4 py-2 text-sm font-medium transition disabled:cursor-not-allowed disabled:opacity-60";

export default function ChannelsPage() {
  const [channels, setChannels] = useState<ChannelConfig[]>([]);
  const [loading, setLoading] = useState(true);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [form, setForm] = useState<FormValues>({});
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [clearing, setClearing] = useState(false);
  const [result, setResult] = useState<ResultBox | null>(null);
  const [clearConfirmOpen, setClearConfirmOpen] = useState(false);
  const [feishuReconfigOpen, setFeishuReconfigOpen] = useState(false);
  const [restartPromptOpen, setRestartPromptOpen] = useState(false);
  const [restartPromptTitle, setRestartPromptTitle] = useState("");
  const [restarting, setRestarting] = useState(false);
  const [restartError, setRestartError] = useState<string | null>(null);
  const [feishuStatus, setFeishuStatus] = useState<FeishuPluginStatus>(EMPTY_FEISHU_STATUS);
  const [feishuWizardRunning, setFeishuWizardRunning] = useState(false);
  const [qrImage, setQrImage] = useState<string | null>(null);
  const [revealedFields, setRevealedFields] = useState<Set<string>>(() => new Set());

  const alive = useRef(true);
  // The channel shown now, for answers that arrive after the user may have moved on.
  const selectedRef = useRef<string | null>(null);
  // Form keys the user typed into since the channel was chosen: only these are written on save.
  const editedKeys = useRef<Set<string>>(new Set());
  // Bumped whenever the QR image is cleared, so an encoding still running for an older link
  // cannot bring a stale code back.
  const qrGeneration = useRef(0);
  // The confirmation on screen. A dialog stays clickable for a moment while it leaves, so its
  // "确定" acts only while its confirmation is still the one shown: a double click confirms once.
  const shownConfirm = useRef<"clear" | "feishu" | null>(null);
  const showClearConfirm = (open: boolean) => {
    shownConfirm.current = open ? "clear" : null;
    setClearConfirmOpen(open);
  };
  const showFeishuReconfig = (open: boolean) => {
    shownConfirm.current = open ? "feishu" : null;
    setFeishuReconfigOpen(open);
  };
  /** True once for the confirmation `which` while it is shown. */
  const takeConfirm = (which: "clear" | "feishu") => {
    if (shownConfirm.current !== which) return false;
    shownConfirm.current = null;
    return true;
  };

  const openRestartPrompt = useCallback((title: string) => {
    setRestartPromptTitle(title);
    setRestartError(null);
    setRestartPromptOpen(true);
  }, []);

  const clearQr = useCallback(() => {
    qrGeneration.current += 1;
    setQrImage(null);
  }, []);

  const loadChannels = useCallback(async (): Promise<ChannelConfig[]> => {
    let list: ChannelConfig[] = [];
    try {
      const answer = await invoke<ChannelConfig[]>("get_channels_config");
      list = Array.isArray(answer) ? answer : [];
    } catch (error) {
      console.error("获取渠道配置失败:", error);
    }
    if (alive.current) setChannels(list);
    return list;
  }, []);

  const refreshFeishuStatus = useCallback(async () => {
    try {
      const status = await invoke<FeishuPluginStatus>("check_feishu_plugin");
      if (alive.current) setFeishuStatus(status);
      setFlag(INSTALLED_FLAG, Boolean(status?.installed));
      setFlag(CONFIGURED_FLAG, Boolean(status?.configured));
    } catch (error) {
      console.error("检查飞书插件失败:", error);
      if (alive.current) setFeishuStatus(EMPTY_FEISHU_STATUS);
    }
  }, []);

  const selectChannel = useCallback((id: string, list: ChannelConfig[]) => {
    selectedRef.current = id;
    editedKeys.current = new Set();
    setSelectedId(id);
    setResult(null);
    const channel = list.find((c) => c.id === id);
    setForm(channel ? flattenConfig(channel.config) : {});
  }, []);

  /** Starts the onboarding tool; resolves with whether it runs. A refusal is shown with its text. */
  const startWizard = useCallback(async (): Promise<boolean> => {
    clearQr();
    setFeishuWizardRunning(true);
    try {
      await invoke("start_feishu_interactive_install");
      return true;
    } catch (error) {
      // Refused (its package missing, another onboarding running): back to idle, and say why.
      console.error("启动飞书配置向导失败:", error);
      if (alive.current) {
        setFeishuWizardRunning(false);
        if (selectedRef.current === FEISHU_CHANNEL_ID) {
          setResult({
            kind: "feishu",
            channelId: FEISHU_CHANNEL_ID,
            success: false,
            message: String(error),
            error: null,
          });
        }
      }
      return false;
    }
  }, [clearQr]);

  // After a finished onboarding the agent may take a moment to report the channel as
  // configured: ask a few times, then once more, and read the list again.
  const confirmFeishuConfigured = useCallback(async () => {
    for (let attempt = 0; attempt < FEISHU_CONFIRM_ATTEMPTS && alive.current; attempt++) {
      try {
        const status = await invoke<FeishuPluginStatus>("check_feishu_plugin");
        if (alive.current) setFeishuStatus(status);
        if (status?.configured) break;
      } catch (error) {
        console.error("检查飞书插件失败:", error);
      }
      await sleep(FEISHU_CONFIRM_DELAY_MS);
    }
    if (!alive.current) return;
    try {
      const status = await invoke<FeishuPluginStatus>("check_feishu_plugin");
      if (alive.current) setFeishuStatus(status);
    } catch (error) {
      console.error("检查飞书插件失败:", error);
    }
    if (alive.current) await loadChannels();
  }, [loadChannels]);

  // First load and the onboarding tool's events, for as long as the page is shown.
  useEffect(() => {
    alive.current = true;

    (async () => {
      const list = await loadChannels();
      await refreshFeishuStatus();
      if (!alive.current) return;
      const first = list.find((c) => c.enabled);
      if (first) selectChannel(first.id, list);
      setLoading(false);
    })();

    const stopLog = listenEvent<string>("feishu-install-log", (event) => {
      const link = extractFeishuLink(String(event.payload ?? ""));
      if (!link) return;
      const generation = ++qrGeneration.current;
      QRCode.toDataURL(link, { width: 280, margin: 2 }).then(
        (url) => {
          if (alive.current && generation === qrGeneration.current) setQrImage(url);
        },
        () => undefined,
      );
    });

    const stopExit = listenEvent<string>("feishu-install-exit", (event) => {
      setFeishuWizardRunning(false);
      clearQr();
      if (event.payload === "安装完成") {
        setFeishuStatus((s) => ({ ...s, configured: true }));
        setFlag(INSTALLED_FLAG, true);
        setFlag(CONFIGURED_FLAG, true);
        openRestartPrompt("飞书配置已完成");
        void loadChannels();
        void confirmFeishuConfigured();
      } else {
        void refreshFeishuStatus();
        setFlag(INSTALLED_FLAG, true);
        void loadChannels();
      }
    });

    return () => {
      alive.current = false;
      stopLog();
      stopExit();
    };
  }, [loadChannels, refreshFeishuStatus, selectChannel, clearQr, openRestartPrompt, confirmFeishuConfigured]);

  const selectedChannel = channels.find((c) => c.id === selectedId);
  const selectedDefinition = selectedChannel ? definitionOf(selectedChannel.channel_type) : undefined;

  const channelName = (id: string) => {
    const channel = channels.find((c) => c.id === id);
    if (!channel) return id;
    return definitionOf(channel.channel_type)?.name ?? channel.channel_type;
  };

  const handleSave = async () => {
    if (!selectedId) return;
    const id = selectedId;
    setSaving(true);
    try {
      const record = channels.find((c) => c.id === id);
      if (!record) return;
      // Start from the stored settings and write only what the user changed in the form, so
      // members the form does not show (or shows as text) keep their values and JSON types.
      const shownKeys = (definitionOf(record.channel_type)?.fields ?? []).map((f) => f.key);
      const edited = shownKeys.filter((key) => editedKeys.current.has(key));
      const config = applyFormEdits(record.config, form, edited);
      if (record.channel_type === "wecom") {
        const bot = config.bot;
        const botObject =
          typeof bot === "object" && bot !== null && !Array.isArray(bot) ? (bot as Record<string, unknown>) : {};
        botObject.connectionMode = "websocket";
        config.bot = botObject;
      }
      await invoke("save_channel_config", {
        channel: { id: record.id, channel_type: record.channel_type, enabled: record.enabled, config },
      });
      await loadChannels();
      if (!alive.current) return;
      if (selectedRef.current === id) {
        setResult({ kind: "save", channelId: id, success: true, message: `${channelName(id)} 配置已保存`, error: null });
      }
      openRestartPrompt("渠道配置已保存");
    } catch (error) {
      console.error("保存失败:", error);
      alert(`保存失败: ${error}`);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const handleClear = async () => {
    if (!takeConfirm("clear") || !selectedId) return;
    const id = selectedId;
    const name = channelName(id);
    setClearConfirmOpen(false);
    setClearing(true);
    try {
      await invoke("clear_channel_config", { channelId: id });
      // The user may have chosen another channel meanwhile: only the cleared one's form empties.
      if (alive.current && selectedRef.current === id) {
        setForm({});
        editedKeys.current = new Set();
      }
      await loadChannels();
      if (id === FEISHU_CHANNEL_ID) await refreshFeishuStatus();
      if (!alive.current) return;
      if (selectedRef.current === id) {
        setResult({ kind: "clear", channelId: id, success: true, message: `${name} 配置已清空`, error: null });
      }
      openRestartPrompt("渠道配置已清空");
    } catch (error) {
      if (alive.current && selectedRef.current === id) {
        setResult({ kind: "clear", channelId: id, success: false, message: "清空失败", error: String(error) });
      }
    } finally {
      if (alive.current) setClearing(false);
    }
  };

  const handleTest = async () => {
    if (!selectedId) return;
    const id = selectedId;
    setTesting(true);
    setResult(null);
    try {
      const answer = await invoke<ChannelTestResult>("test_channel", { channelType: id });
      if (alive.current && selectedRef.current === id) {
        setResult({ kind: "test", channelId: id, success: answer.success, message: answer.message, error: answer.error });
      }
    } catch (error) {
      if (alive.current && selectedRef.current === id) {
        setResult({ kind: "test", channelId: id, success: false, message: "测试失败", error: String(error) });
      }
    } finally {
      if (alive.current) setTesting(false);
    }
  };

  const handleAbortWizard = async () => {
    try {
      await invoke("stop_feishu_install");
    } catch (error) {
      console.error("中止飞书配置失败:", error);
    }
    if (!alive.current) return;
    setFeishuWizardRunning(false);
    clearQr();
  };

  // The old account is removed only once the onboarding tool runs: a refused start (its
  // package missing, another run under way) leaves the working configuration alone.
  const handleReconfigure = async () => {
    if (!takeConfirm("feishu")) return;
    setFeishuReconfigOpen(false);
    setResult(null);
    if (!(await startWizard()) || !alive.current) return;
    try {
      await invoke("clear_channel_config", { channelId: FEISHU_CHANNEL_ID });
      localStorage.removeItem(CONFIGURED_FLAG);
      await loadChannels();
      await refreshFeishuStatus();
    } catch (error) {
      console.error("删除飞书配置失败:", error);
      if (alive.current && selectedRef.current === FEISHU_CHANNEL_ID) {
        setResult({
          kind: "feishu",
          channelId: FEISHU_CHANNEL_ID,
          success: false,
          message: "删除飞书配置失败",
          error: String(error),
        });
      }
    }
  };

  const handleRestart = async () => {
    setRestarting(true);
    setRestartError(null);
    try {
      await invoke("restart_service");
      console.log("✓ Gateway 已自动重启");
      if (alive.current) setRestartPromptOpen(false);
    } catch (error) {
      console.error("自动重启 Gateway 失败", error);
      // The prompt stays with the reason, so the user can try again or restart later.
      if (alive.current) setRestartError(`重启失败: ${String(error)}`);
    }
    if (alive.current) setRestarting(false);
  };

  const toggleReveal = (key: string) => {
    setRevealedFields((current) => {
      const next = new Set(current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  };

  if (loading) return <Spinner size="lg" fullScreen />;

  const listed = channels.filter((c) => definitionOf(c.channel_type));

  return (
    <div className="mx-auto grid max-w-[56rem] grid-cols-1 gap-6 md:grid-cols-3">
      {/* Channel list */}
      <section className="md:col-span-1">
        <h2 className="mb-3 px-1 text-lg font-semibold text-gray-900">消息渠道</h2>
        <nav className="flex flex-col gap-2" aria-label="消息渠道">
          {listed.map((channel) => {
            const definition = definitionOf(channel.channel_type)!;
            const selected = channel.id === selectedId;
            const configured = isChannelConfigured(channel, feishuStatus.configured);
            return (
              <button
                key={channel.id}
                type="button"
                data-testid={`channel-${channel.id}`}
                aria-current={selected ? "true" : undefined}
                onClick={() => selectChannel(channel.id, channels)}
                className={`relative flex items-center justify-between overflow-hidden rounded-xl border px-4 py-3 text-left transition ${
                  selected
                    ? "border-[#ffccc7] bg-[#fef3f2] shadow-sm"
                    : "border-gray-200 bg-white hover:border-gray-300 hover:bg-gray-50"
                }`}
              >
                {selected && (
                  <motion.span
                    layoutId="channel-accent-bar"
                    className="absolute inset-y-0 left-0 w-1 bg-[#f94d3a]"
                    transition={{ type: "spring", stiffness: 300, damping: 30 }}
                  />
                )}
                <span className="flex flex-col gap-1">
                  <span className={`text-sm font-medium ${selected ? "text-[#e63024]" : "text-gray-900"}`}>
                    {definition.name}
                  </span>
                  {configured ? (
                    <span className="inline-flex w-fit items-center gap-1 rounded-full bg-green-100 px-2 py-0.5 text-xs font-medium text-green-700">
                      <Check className="h-3 w-3" />
                      已配置
                    </span>
                  ) : (
                    <span className="inline-flex w-fit items-center rounded-full bg-gray-100 px-2 py-0.5 text-xs font-medium text-gray-500">
                      未配置
                    </span>
                  )}
                </span>
                <ChevronRight className={`h-4 w-4 ${selected ? "text-[#f94d3a]" : "text-gray-400"}`} />
              </button>
            );
          })}
        </nav>
      </section>

      {/* Form */}
      <section className="md:col-span-2">
        {selectedChannel && selectedDefinition ? (
          <motion.div
            key={selectedChannel.id}
            initial={{ opacity: 0, y: 6 }}
            animate={{ opacity: 1, y: 0 }}
            transition={{ duration: 0.2 }}
            className="rounded-2xl border border-gray-200 bg-white p-6 shadow-sm"
          >
            <div className="mb-6 flex items-start justify-between gap-4">
              <div>
                <h3 className="text-lg font-semibold text-gray-900">配置 {selectedDefinition.name}</h3>
                <p className="mt-1 text-sm text-gray-500">{selectedDefinition.help}</p>
              </div>
              <a
                href={channelDocUrl(selectedChannel.channel_type)}
                target="_blank"
                rel="noopener noreferrer"
                title={`在新窗口中查看 ${selectedDefinition.name} 配置教程`}
                className="inline-flex shrink-0 items-center gap-1 rounded-lg px-2 py-1 text-sm font-medium text-[#f94d3a] transition hover:bg-[#fef3f2] hover:text-[#e63024]"
              >
                <ExternalLink className="h-4 w-4" />
                配置教程
              </a>
            </div>

            {selectedDefinition.fields.length > 0 && (
              <div className="flex flex-col gap-4">
                {selectedDefinition.fields.map((field) => {
                  const value = Object.prototype.hasOwnProperty.call(form, field.key) ? form[field.key] : "";
                  const revealed = revealedFields.has(field.key);
                  const inputId = `channel-field-${field.key}`;
                  return (
                    <div key={field.key}>
                      <label htmlFor={inputId} className="mb-1.5 flex items-center gap-1 text-sm font-medium text-gray-700">
                        {field.label}
                        {field.required && <span className="text-red-500">*</span>}
                        {value !== "" && <span className="text-green-600">✓</span>}
                      </label>
                      <div className="relative">
                        <input
                          id={inputId}
                          type={field.type === "password" && !revealed ? "password" : "text"}
                          value={value}
                          placeholder={field.placeholder}
                          autoComplete="off"
                          spellCheck={false}
                          onChange={(e) => {
                            const text = e.target.value;
                            editedKeys.current.add(field.key);
                            setForm((current) => ({ ...current, [field.key]: text }));
                          }}
                          className={`w-full rounded-xl border border-gray-200 bg-white px-3 py-2.5 text-sm text-gray-900 placeholder:text-gray-400 transition focus:border-[#f94d3a] focus:outline-none focus:ring-2 focus:ring-[#f94d3a]/20 ${
                            field.type === "password" ? "pr-10" : ""
                          }`}
                        />
                        {field.type === "password" && (
                          <button
                            type="button"
                            title={revealed ? "隐藏" : "显示"}
                            aria-label={revealed ? "隐藏" : "显示"}
                            onClick={() => toggleReveal(field.key)}
                            className="absolute inset-y-0 right-0 flex items-center px-3 text-gray-400 transition hover:text-gray-600"
                          >
                            {revealed ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
                          </button>
                        )}
                      </div>
                    </div>
                  );
                })}
              </div>
            )}

            {selectedChannel.id === FEISHU_CHANNEL_ID && (
              <FeishuOnboardingPanel
                running={feishuWizardRunning}
                qrImage={qrImage}
                configured={feishuStatus.configured}
                onStart={() => void startWizard()}
                onAbort={() => void handleAbortWizard()}
                onReconfigure={() => showFeishuReconfig(true)}
              />
            )}

            <div className="mt-6 flex flex-wrap items-center gap-3 border-t border-gray-100 pt-6">
              <button
                type="button"
                onClick={() => void handleTest()}
                disabled={testing}
                className={`${secondaryButton} border-gray-200 bg-white text-gray-700 hover:bg-gray-50`}
              >
                {testing ? <Loader2 className="h-4 w-4 animate-spin" /> : <Play className="h-4 w-4" />}
                快速测试
              </button>
              <button
                type="button"
                onClick={() => selectedId && showClearConfirm(true)}
                disabled={clearing}
                className={`${secondaryButton} border-red-200 bg-white text-red-600 hover:bg-red-50`}
              >
                {clearing ? <Loader2 className="h-4 w-4 animate-spin" /> : <Trash2 className="h-4 w-4 text-red-500" />}
                清空配置
              </button>
              {selectedChannel.id !== FEISHU_CHANNEL_ID && (
                <button
                  type="button"
                  onClick={() => void handleSave()}
                  disabled={saving}
                  className="ml-auto inline-flex items-center gap-2 rounded-xl bg-[#f94d3a] px-5 py-2 text-sm font-medium text-white shadow-sm transition hover:bg-[#e63024] disabled:cursor-not-allowed disabled:opacity-70"
                >
                  {saving ? <Loader2 className="h-4 w-4 animate-spin" /> : <Check className="h-4 w-4" />}
                  保存配置
                </button>
              )}
            </div>

            {result && result.channelId === selectedChannel.id && (
              <motion.div
                data-testid="channel-result"
                initial={{ opacity: 0, y: 4 }}
                animate={{ opacity: 1, y: 0 }}
                className={`mt-4 flex items-start gap-3 rounded-xl border p-4 ${
                  result.success ? "border-green-200 bg-green-50" : "border-red-200 bg-red-50"
                }`}
              >
                {result.success ? (
                  <CheckCircle2 className="mt-0.5 h-5 w-5 shrink-0 text-green-600" />
                ) : (
                  <XCircle className="mt-0.5 h-5 w-5 shrink-0 text-red-600" />
                )}
                <div className="min-w-0">
                  <p className={`text-sm font-semibold ${result.success ? "text-green-800" : "text-red-800"}`}>
                    {RESULT_HEADINGS[result.kind][result.success ? 0 : 1]}
                  </p>
                  {result.message !== RESULT_HEADINGS[result.kind][result.success ? 0 : 1] && (
                    <p className={`mt-1 text-sm ${result.success ? "text-green-700" : "text-red-700"}`}>
                      {result.message}
                    </p>
                  )}
                  {result.error && (
                    <p className="mt-1 whitespace-pre-wrap break-words text-xs text-red-600">{result.error}</p>
                  )}
                </div>
              </motion.div>
            )}
          </motion.div>
        ) : (
          <div className="flex h-full min-h-[240px] items-center justify-center rounded-2xl border border-dashed border-gray-200 bg-white/60 p-8 text-sm text-gray-400">
            选择左侧渠道进行配置
          </div>
        )}
      </section>

      {/* Clear confirmation */}
      <Modal
        open={clearConfirmOpen}
        onBackdrop={clearing ? undefined : () => showClearConfirm(false)}
        labelledBy="clear-confirm-title"
      >
        <div className="flex flex-col items-center text-center">
          <div className="mb-4 flex h-12 w-12 items-center justify-center rounded-full bg-red-50 text-red-500">
            <Trash2 className="h-6 w-6" />
          </div>
          <h3 id="clear-confirm-title" className="text-lg font-semibold text-gray-900">
            确定清空？
          </h3>
          <p className="mt-2 text-sm text-gray-500">将删除当前渠道的所有配置，此操作不可恢复</p>
          <div className="mt-6 flex w-full gap-3">
            <button
              type="button"
              onClick={() => showClearConfirm(false)}
              className="flex-1 rounded-xl border border-gray-200 px-4 py-2.5 text-sm font-medium text-gray-700 transition hover:bg-gray-50"
            >
              取消
            </button>
            <button
              type="button"
              onClick={() => void handleClear()}
              className="flex-1 rounded-xl bg-red-600 px-4 py-2.5 text-sm font-medium text-white shadow-sm transition hover:bg-red-700"
            >
              确定
            </button>
          </div>
        </div>
      </Modal>

      {/* Feishu re-configuration confirmation */}
      <Modal
        open={feishuReconfigOpen}
        onBackdrop={feishuWizardRunning ? undefined : () => showFeishuReconfig(false)}
        labelledBy="feishu-reconfig-title"
      >
        <div className="flex flex-col items-center text-center">
          <div className="mb-4 flex h-12 w-12 items-center justify-center rounded-full bg-amber-50 text-amber-500">
            <AlertTriangle className="h-6 w-6" />
          </div>
          <h3 id="feishu-reconfig-title" className="text-lg font-semibold text-gray-900">
            重新配置飞书
          </h3>
          <p className="mt-2 text-sm text-gray-500">是否删除已有的账号配置，重新配置飞书？</p>
          <div className="mt-6 flex w-full gap-3">
            <button
              type="button"
              onClick={() => showFeishuReconfig(false)}
              className="flex-1 rounded-xl border border-gray-200 px-4 py-2.5 text-sm font-medium text-gray-700 transition hover:bg-gray-50"
            >
              取消
            </button>
            <button
              type="button"
              onClick={() => void handleReconfigure()}
              className="flex flex-1 items-center justify-center gap-2 rounded-xl bg-amber-500 px-4 py-2.5 text-sm font-medium text-white shadow-sm transition hover:bg-amber-600"
            >
              <Zap className="h-4 w-4" />
              确定
            </button>
          </div>
        </div>
      </Modal>

      <RestartPrompt
        title={restartPromptTitle}
        open={restartPromptOpen}
        restarting={restarting}
        error={restartError}
        onRestart={() => void handleRestart()}
        onClose={() => setRestartPromptOpen(false)}
      />
    </div>
  );
}
