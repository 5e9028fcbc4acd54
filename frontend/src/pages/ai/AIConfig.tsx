import { useCallback, useEffect, useRef, useState } from "react";
import { AnimatePresence } from "motion/react";
import { AlertCircle, Loader2, Plus, Settings, Sparkles, Zap } from "lucide-react";
import { Collapse, FoldChevron } from "../../components/Collapse";
import { invoke } from "../../lib/shell";
import { aiLogger as logger } from "../../lib/logger";
import type { AiTestResult } from "../../lib/types";
import Toast from "../../components/Toast";
import EmptyState from "../../components/EmptyState";
import Spinner from "../../components/Spinner";
import ProviderCard from "./ProviderCard";
import ProviderDialog from "./ProviderDialog";
import {
  errorText,
  type AiConfigOverview,
  type ConfiguredProvider,
  type OfficialProvider,
  type ToastType,
} from "./types";

interface ToastState {
  id: number;
  message: string;
  type: ToastType;
}

export default function AIConfig() {
  const [loading, setLoading] = useState(true);
  const [officialProviders, setOfficialProviders] = useState<OfficialProvider[]>([]);
  const [aiConfig, setAiConfig] = useState<AiConfigOverview | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [editingProvider, setEditingProvider] = useState<ConfiguredProvider | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [toast, setToast] = useState<ToastState | null>(null);
  const [notesOpen, setNotesOpen] = useState(false);
  const [expandedProvider, setExpandedProvider] = useState<string | null>(null);
  const toastId = useRef(0);
  // Each opening of the dialog is its own session: a save still running in a dialog the user
  // closed must not close (and empty) the one opened since.
  const dialogSession = useRef(0);
  const [dialogKey, setDialogKey] = useState(0);

  const showToast = useCallback((message: string, type: ToastType) => {
    toastId.current += 1;
    setToast({ id: toastId.current, message, type });
  }, []);

  const loadData = useCallback(async () => {
    logger.info("AIConfig 组件加载数据...");
    setLoadError(null);
    try {
      const [providers, config] = await Promise.all([
        invoke<OfficialProvider[]>("get_official_providers"),
        invoke<AiConfigOverview>("get_ai_config"),
      ]);
      setOfficialProviders(providers);
      setAiConfig(config);
      logger.info(
        `加载完成: ${providers.length} 个官方 Provider, ${config.configured_providers.length} 个已配置`,
      );
    } catch (e) {
      logger.error("加载 AI 配置失败", e);
      setLoadError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void loadData();
  }, [loadData]);

  /** Restarts the gateway; resolves with the error text of a failed restart, else null. */
  const restartGateway = useCallback(async (): Promise<string | null> => {
    try {
      await invoke("restart_service");
      logger.info("✓ Gateway 已自动重启");
      return null;
    } catch (e) {
      logger.error("自动重启 Gateway 失败", e);
      const text = errorText(e);
      showToast(`服务重启失败: ${text}`, "error");
      return text;
    }
  }, [showToast]);

  const setPrimary = useCallback(
    async (modelId: string) => {
      try {
        await invoke("set_primary_model", { modelId });
      } catch (e) {
        logger.error("设置主模型失败", e);
        showToast(`切换失败: ${errorText(e)}`, "error");
        return;
      }
      logger.info(`主模型已设置为: ${modelId}`);
      const restartError = await restartGateway();
      if (restartError === null) showToast("已切换并应用，服务已重启", "success");
      else showToast(`已切换并应用，但服务重启失败: ${restartError}`, "error");
      void loadData();
    },
    [loadData, restartGateway, showToast],
  );

  const testConnection = async () => {
    logger.action("测试 AI 连接");
    setTesting(true);
    try {
      const result = await invoke<AiTestResult>("test_ai_connection");
      if (result.success) {
        logger.info(`✅ AI 连接测试成功，延迟: ${result.latency_ms}ms`);
        showToast(result.latency_ms ? `连接成功 · ${result.latency_ms}ms` : "连接成功", "success");
      } else {
        logger.warn(`❌ AI 连接测试失败: ${result.error}`);
        showToast(result.error || "连接失败", "error");
      }
    } catch (e) {
      logger.error("AI 测试失败", e);
      showToast(errorText(e), "error");
    } finally {
      setTesting(false);
    }
  };

  const openAdd = () => {
    dialogSession.current += 1;
    setDialogKey(dialogSession.current);
    setEditingProvider(null);
    setDialogOpen(true);
  };

  const openEdit = (provider: ConfiguredProvider) => {
    dialogSession.current += 1;
    setDialogKey(dialogSession.current);
    setEditingProvider(provider);
    setDialogOpen(true);
  };

  const closeDialog = (session: number) => {
    if (session !== dialogSession.current) return;
    setDialogOpen(false);
    setEditingProvider(null);
  };

  const handleDeleted = (name: string) => {
    setAiConfig((prev) =>
      prev && {
        ...prev,
        configured_providers: prev.configured_providers.filter((p) => p.name !== name),
      },
    );
    setExpandedProvider((prev) => (prev === name ? null : prev));
  };

  if (loading) {
    return <Spinner size="lg" fullScreen />;
  }

  const primaryModel = aiConfig?.primary_model ?? null;
  const providers = aiConfig?.configured_providers ?? [];

  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto max-w-[56rem] space-y-6 p-6">
        {loadError && (
          <div className="flex items-start gap-3 rounded-xl border border-red-200 bg-red-50 px-4 py-3 text-sm text-red-700">
            <AlertCircle className="mt-0.5 h-5 w-5 shrink-0" aria-hidden="true" />
            <div className="min-w-0 flex-1">
              <div className="font-medium">加载配置失败</div>
              <div className="mt-0.5 break-all text-red-600">{loadError}</div>
              <button
                type="button"
                onClick={() => void loadData()}
                className="mt-1 font-medium text-red-700 underline underline-offset-2 hover:text-red-800"
              >
                重试
              </button>
            </div>
          </div>
        )}

        <div className="flex items-center gap-4 rounded-xl border border-gray-200 bg-white px-5 py-4 shadow-sm">
          <div className="flex h-10 w-10 shrink-0 items-center justify-center rounded-lg bg-[#f94d3a]/10 text-[#f94d3a]">
            <Sparkles className="h-5 w-5" aria-hidden="true" />
          </div>
          <div className="min-w-0 flex-1">
            <div className="text-xs text-gray-500">当前使用的模型</div>
            {primaryModel ? (
              <div className="truncate font-mono text-base font-semibold text-orange-600" title={primaryModel}>
                {primaryModel}
              </div>
            ) : (
              <div className="text-sm text-gray-400">未设置，请在下方选择</div>
            )}
          </div>
          <button
            type="button"
            onClick={() => void testConnection()}
            disabled={testing || !primaryModel}
            className="inline-flex shrink-0 items-center gap-1.5 rounded-lg border border-gray-200 px-3.5 py-2 text-sm font-medium text-gray-700 hover:border-[#f94d3a] hover:text-[#f94d3a] disabled:cursor-not-allowed disabled:opacity-50 disabled:hover:border-gray-200 disabled:hover:text-gray-700"
          >
            {testing ? (
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
            ) : (
              <Zap className="h-4 w-4" aria-hidden="true" />
            )}
            测试
          </button>
        </div>

        <section>
          <div className="mb-3 flex items-center justify-between">
            <h2 className="text-lg font-semibold text-gray-900">已配置的AI模型</h2>
            <button
              type="button"
              onClick={openAdd}
              className="inline-flex items-center gap-1.5 rounded-lg bg-[#f94d3a] px-3.5 py-2 text-sm font-medium text-white shadow-sm hover:bg-[#e43f2d]"
            >
              <Plus className="h-4 w-4" aria-hidden="true" />
              添加AI模型
            </button>
          </div>

          {aiConfig && providers.length === 0 && (
            <EmptyState
              icon={<Plus className="h-6 w-6" />}
              title="还没有配置任何 AI 模型"
              description="添加第一个模型以开始使用 Veltrane"
              action={
                <button
                  type="button"
                  onClick={openAdd}
                  className="rounded-lg bg-[#f94d3a] px-4 py-2 text-sm font-medium text-white hover:bg-[#e43f2d]"
                >
                  添加第一个模型
                </button>
              }
            />
          )}

          {aiConfig && providers.length > 0 && (
            <div className="space-y-3">
              {providers.map((p) => (
                <ProviderCard
                  key={p.name}
                  provider={p}
                  officialProviders={officialProviders}
                  onSetPrimary={setPrimary}
                  onReload={() => void loadData()}
                  onEdit={() => openEdit(p)}
                  expanded={expandedProvider === p.name}
                  onToggle={() => setExpandedProvider((prev) => (prev === p.name ? null : p.name))}
                  restartGateway={restartGateway}
                  onDeleted={handleDeleted}
                />
              ))}
            </div>
          )}
        </section>

        <section className="rounded-xl border border-gray-200 bg-white shadow-sm">
          <button
            type="button"
            onClick={() => setNotesOpen((v) => !v)}
            aria-expanded={notesOpen}
            className="flex w-full items-center justify-between px-5 py-3 text-left"
          >
            <span className="flex items-center gap-2 text-sm font-medium text-gray-700">
              <Settings className="h-4 w-4 text-gray-400" aria-hidden="true" />
              高级说明
            </span>
            <FoldChevron open={notesOpen} className="h-4 w-4 text-gray-400" />
          </button>
          <Collapse open={notesOpen}>
            <div className="space-y-1 border-t border-gray-100 px-5 py-3 text-sm text-gray-500">
              <p>• 支持官方模型（deepseek、通义千问等）和自定义 OpenAI/Anthropic 兼容 API</p>
              <p>• 新增/删除当前使用的模型，或修改其配置后，本服务会自动重启生效</p>
            </div>
          </Collapse>
        </section>
      </div>

      <AnimatePresence>
        {dialogOpen && (
          <ProviderDialog
            key={dialogKey}
            officialProviders={officialProviders}
            onClose={() => closeDialog(dialogKey)}
            onSaved={() => void loadData()}
            editingProvider={editingProvider}
            isFirstProvider={aiConfig !== null && aiConfig.configured_providers.length === 0}
            showToast={showToast}
            currentPrimaryModel={primaryModel}
            restartGateway={restartGateway}
          />
        )}
      </AnimatePresence>

      <AnimatePresence>
        {toast && (
          <Toast
            key={toast.id}
            message={toast.message}
            type={toast.type}
            onClose={() => setToast((cur) => (cur && cur.id === toast.id ? null : cur))}
          />
        )}
      </AnimatePresence>
    </div>
  );
}
