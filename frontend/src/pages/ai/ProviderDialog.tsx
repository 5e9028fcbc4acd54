import { useMemo, useState, type KeyboardEvent, type ReactNode } from "react";
import { motion } from "motion/react";
import {
  AlertCircle,
  ChevronRight,
  ExternalLink,
  Eye,
  EyeOff,
  Loader2,
  Plus,
  Settings,
  Trash2,
  X,
} from "lucide-react";
import { invoke } from "../../lib/shell";
import { aiLogger as logger } from "../../lib/logger";
import { hasDocLink, openProviderDoc } from "./docs";
import {
  API_TYPES,
  DEFAULT_API_TYPE,
  DEFAULT_OLLAMA_URL,
  errorText,
  type ConfiguredProvider,
  type ModelConfig,
  type OfficialProvider,
  type ShowToast,
} from "./types";

export interface ProviderDialogProps {
  officialProviders: OfficialProvider[];
  onClose: () => void;
  /** Runs after a successful save (the page reloads its data). */
  onSaved: () => void;
  /** The provider to edit; null opens the dialog to add one. */
  editingProvider: ConfiguredProvider | null;
  /** True exactly when no provider is configured yet. */
  isFirstProvider: boolean;
  showToast: ShowToast;
  currentPrimaryModel: string | null;
  /** Resolves with the error text of a failed restart, else null. */
  restartGateway: () => Promise<string | null>;
}

const CUSTOM = "custom";
const OLLAMA = "ollama";
const KEY_PLACEHOLDER = "sk-...";
const API_URL_PLACEHOLDER = "https://api.openai.com/v1";

function model(
  id: string,
  name: string,
  api: string,
  contextWindow: number,
  maxTokens: number,
): ModelConfig {
  return { id, name, api, input: ["text", "image"], contextWindow, maxTokens, reasoning: false, cost: null };
}

/**
 * The preset a configured provider came from: the one whose id is its name. A name that merely
 * contains a preset id ("aliyun-qwen") is a provider of its own, not that preset.
 */
export function presetIdFor(providerName: string, presets: OfficialProvider[]): string {
  const hit = presets.find((p) => providerName === p.id);
  return hit ? hit.id : CUSTOM;
}

const inputClass =
  "w-full rounded-lg border border-gray-300 bg-white px-3 py-2 text-sm text-gray-900 placeholder:text-gray-400 focus:border-[#f94d3a] focus:outline-none focus:ring-2 focus:ring-[#f94d3a]/20";

function Label({ children, hint }: { children: ReactNode; hint?: string }) {
  return (
    <label className="mb-1.5 block text-sm font-medium text-gray-700">
      {children}
      {hint && <span className="font-normal text-gray-400">{hint}</span>}
    </label>
  );
}

function DocButton({ providerId }: { providerId: string }) {
  return (
    <button
      type="button"
      onClick={() => openProviderDoc(providerId)}
      className="inline-flex shrink-0 items-center gap-1 rounded-md border border-gray-200 px-2.5 py-1 text-xs text-gray-600 hover:border-[#f94d3a] hover:text-[#f94d3a]"
    >
      <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
      配置教程
    </button>
  );
}

function PanelHeader({ title, subtitle, doc }: { title: string; subtitle?: string; doc?: string | null }) {
  return (
    <div className="mb-5 flex items-start justify-between gap-3">
      <div className="min-w-0">
        <h3 className="text-base font-semibold text-gray-900">{title}</h3>
        {subtitle && <p className="mt-0.5 truncate text-sm text-gray-500">{subtitle}</p>}
      </div>
      {doc && <DocButton providerId={doc} />}
    </div>
  );
}

function KeyField({
  value,
  onChange,
  visible,
  onToggle,
  autoFocus = true,
}: {
  value: string;
  onChange: (v: string) => void;
  visible: boolean;
  onToggle: () => void;
  /** Off where another field of the panel takes the focus. */
  autoFocus?: boolean;
}) {
  return (
    <div className="relative">
      <input
        type={visible ? "text" : "password"}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={KEY_PLACEHOLDER}
        autoFocus={autoFocus}
        autoComplete="off"
        spellCheck={false}
        aria-label="API Key"
        className={`${inputClass} pr-10 font-mono`}
      />
      <button
        type="button"
        onClick={onToggle}
        aria-label={visible ? "隐藏 API Key" : "显示 API Key"}
        className="absolute inset-y-0 right-0 flex w-10 items-center justify-center text-gray-400 hover:text-gray-600"
      >
        {visible ? <EyeOff className="h-4 w-4" /> : <Eye className="h-4 w-4" />}
      </button>
    </div>
  );
}

export default function ProviderDialog({
  officialProviders,
  onClose,
  onSaved,
  editingProvider,
  isFirstProvider,
  showToast,
  currentPrimaryModel,
  restartGateway,
}: ProviderDialogProps) {
  const isEdit = editingProvider !== null;
  const editingOllama = editingProvider?.name === OLLAMA;
  const initialOllamaUrl = editingOllama ? editingProvider.base_url : DEFAULT_OLLAMA_URL;
  const initialOllamaModels = editingOllama ? editingProvider.models.map((m) => m.id) : [];

  const [selection, setSelection] = useState<string | null>(() =>
    editingProvider ? presetIdFor(editingProvider.name, officialProviders) : null,
  );
  const [apiKey, setApiKey] = useState("");
  const [keyVisible, setKeyVisible] = useState(false);
  const [customName, setCustomName] = useState(editingProvider?.name ?? "");
  const [customBaseUrl, setCustomBaseUrl] = useState(editingProvider?.base_url ?? "");
  const [customApiType, setCustomApiType] = useState(
    editingProvider?.models[0]?.api_type ?? DEFAULT_API_TYPE,
  );
  const [pendingCustomModel, setPendingCustomModel] = useState("");
  const [customModelIds, setCustomModelIds] = useState<string[]>(
    editingProvider ? editingProvider.models.map((m) => m.id) : [],
  );
  const [ollamaUrl, setOllamaUrl] = useState(initialOllamaUrl);
  const [pendingOllamaModel, setPendingOllamaModel] = useState("");
  const [ollamaModels, setOllamaModels] = useState<string[]>(initialOllamaModels);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const preset = officialProviders.find((p) => p.id === selection) ?? null;
  const isCustom = selection === CUSTOM;
  const isOllama = selection === OLLAMA;

  // What an Ollama save sends: the rows plus whatever is still typed in the new-model field.
  const savedOllamaModels = useMemo(
    () => [...ollamaModels, pendingOllamaModel].map((m) => m.trim()).filter((m) => m !== ""),
    [ollamaModels, pendingOllamaModel],
  );

  const keyOk = isCustom || (preset !== null && !preset.requires_api_key) || apiKey.trim() !== "";
  const contentOk = isCustom
    ? customName.trim() !== "" && customBaseUrl.trim() !== "" && customModelIds.length > 0
    : isOllama
      ? ollamaUrl.trim() !== "" && savedOllamaModels.length > 0
      : selection !== null && (isEdit || preset !== null);
  const canSave = !saving && keyOk && contentOk;

  const choose = (id: string) => {
    setSelection(id);
    setError(null);
    setApiKey("");
    if (id === OLLAMA) {
      setOllamaUrl(initialOllamaUrl);
      setOllamaModels(initialOllamaModels);
    }
  };

  const addOllamaModel = () => {
    const name = pendingOllamaModel.trim();
    if (name === "") return;
    if (ollamaModels.some((m) => m.trim() === name)) return;
    setOllamaModels([...ollamaModels, name]);
    setPendingOllamaModel("");
  };

  const addCustomModel = () => {
    if (pendingCustomModel === "" || customModelIds.includes(pendingCustomModel)) return;
    setCustomModelIds([...customModelIds, pendingCustomModel]);
    setPendingCustomModel("");
  };

  const onEnter = (action: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !e.nativeEvent.isComposing) {
      e.preventDefault();
      action();
    }
  };

  const save = async () => {
    setError(null);

    let providerName: string;
    let baseUrl: string;
    let apiType: string;
    let models: ModelConfig[];
    if (isEdit && !editingOllama) {
      // An edit saves the provider being edited: its own name, address and models, whatever
      // the preset of the same id suggests today. Only the key can change here.
      providerName = editingProvider.name;
      baseUrl = editingProvider.base_url;
      apiType = editingProvider.models[0]?.api_type ?? preset?.api_type ?? DEFAULT_API_TYPE;
      const fallbackApi = apiType;
      models = editingProvider.models.map((m) => {
        const suggested = preset?.suggested_models.find((s) => s.id === m.id);
        return model(
          m.id,
          m.name,
          m.api_type ?? fallbackApi,
          m.context_window || suggested?.context_window || 200000,
          m.max_tokens || suggested?.max_tokens || 8192,
        );
      });
    } else if (isCustom) {
      providerName = customName;
      baseUrl = customBaseUrl;
      apiType = customApiType;
      models = customModelIds.map((id) => model(id, id, customApiType, 200000, 8192));
    } else if (isOllama && preset) {
      providerName = preset.id;
      apiType = preset.api_type;
      baseUrl = ollamaUrl.trim();
      if (new Set(savedOllamaModels).size !== savedOllamaModels.length) {
        setError("模型列表中存在重复项，请检查后再保存");
        return;
      }
      models = savedOllamaModels.map((id) => model(id, id, preset.api_type, 8192, 4096));
    } else if (preset) {
      providerName = preset.id;
      apiType = preset.api_type;
      baseUrl = preset.default_base_url ?? "";
      models = preset.suggested_models.map((m) =>
        model(m.id, m.name, preset.api_type, m.context_window || 200000, m.max_tokens || 8192),
      );
    } else {
      return;
    }
    // Blanks around a pasted key are never part of it; a key of blanks only means "no new key".
    const trimmedKey = apiKey.trim();
    const key = trimmedKey === "" ? null : trimmedKey;

    setSaving(true);
    try {
      await invoke("save_provider", { providerName, baseUrl, apiKey: key, apiType, models });

      const holdsPrimary =
        isEdit &&
        currentPrimaryModel !== null &&
        currentPrimaryModel.startsWith(`${editingProvider.name}/`);

      if (isFirstProvider && !isEdit && models.length > 0) {
        const first = models[0];
        const modelId = `${providerName}/${first.id}`;
        try {
          await invoke("set_primary_model", { modelId });
          logger.info(`✓ 已自动设置主模型: ${modelId}`);
          const restartError = await restartGateway();
          if (restartError === null) {
            showToast(`已添加并自动应用模型: ${first.name}，服务已重启`, "success");
          } else {
            showToast(`已添加并自动应用模型: ${first.name}，但服务重启失败: ${restartError}`, "error");
          }
        } catch (e) {
          logger.error("自动设置主模型失败", e);
          showToast("添加成功", "success");
        }
      } else if (isFirstProvider || holdsPrimary) {
        const restartError = await restartGateway();
        if (restartError === null) {
          showToast(
            isEdit ? "更新成功，服务已重启以应用新配置" : "添加成功，服务已重启以应用新配置",
            "success",
          );
        } else {
          showToast(`${isEdit ? "更新成功" : "添加成功"}，但服务重启失败: ${restartError}`, "error");
        }
      } else {
        showToast(isEdit ? "更新成功" : "添加成功", "success");
      }

      logger.info(isEdit ? `✓ Provider ${providerName} 已更新` : `✓ Provider ${providerName} 已保存`);
      onSaved();
      onClose();
    } catch (e) {
      logger.error("保存 Provider 失败", e);
      setError(`保存失败: ${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const ollamaRows = (
    <div className="space-y-2">
      {ollamaModels.map((m, i) => (
        <div key={i} className="flex items-center gap-2">
          <input
            value={m}
            onChange={(e) => {
              const next = [...ollamaModels];
              next[i] = e.target.value;
              setOllamaModels(next);
              setError(null);
            }}
            placeholder="请输入模型名称"
            className={`${inputClass} font-mono`}
          />
          <button
            type="button"
            onClick={() => {
              setOllamaModels(ollamaModels.filter((_, j) => j !== i));
              setError(null);
            }}
            className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg text-gray-400 hover:bg-red-50 hover:text-red-500"
          >
            <Trash2 className="h-4 w-4" aria-hidden="true" />
            <span className="sr-only">删除模型</span>
          </button>
        </div>
      ))}
    </div>
  );

  const ollamaAddRow = (placeholder: string) => (
    <div className="flex items-center gap-2">
      <input
        value={pendingOllamaModel}
        onChange={(e) => setPendingOllamaModel(e.target.value)}
        onKeyDown={onEnter(addOllamaModel)}
        placeholder={placeholder}
        className={`${inputClass} font-mono`}
      />
      <button
        type="button"
        onClick={addOllamaModel}
        disabled={pendingOllamaModel.trim() === ""}
        aria-label="添加模型"
        className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-[#f94d3a] text-white hover:bg-[#e43f2d] disabled:cursor-not-allowed disabled:bg-gray-200 disabled:text-gray-400"
      >
        <Plus className="h-4 w-4" />
      </button>
    </div>
  );

  const ollamaUrlField = (
    <input
      value={ollamaUrl}
      onChange={(e) => setOllamaUrl(e.target.value)}
      placeholder={DEFAULT_OLLAMA_URL}
      autoFocus
      aria-label="Ollama 服务地址"
      className={`${inputClass} font-mono`}
    />
  );

  let panel: ReactNode;
  if (isEdit && editingOllama) {
    panel = (
      <>
        <PanelHeader title={editingProvider.name} subtitle="修改服务地址和模型列表" doc={OLLAMA} />
        <div className="space-y-5">
          <div>
            <Label>Ollama 服务地址</Label>
            {ollamaUrlField}
          </div>
          <div>
            <Label>模型列表</Label>
            <div className="space-y-2">
              {ollamaAddRow("如 qwen2、mistral...")}
              {ollamaRows}
            </div>
          </div>
        </div>
      </>
    );
  } else if (isEdit) {
    panel = (
      <>
        <PanelHeader
          title={editingProvider.name}
          subtitle={editingProvider.base_url}
          doc={hasDocLink(selection) ? selection : null}
        />
        <div>
          <Label>API Key</Label>
          {editingProvider.has_api_key && (
            <div className="mb-2 flex items-center gap-2 text-sm text-gray-500">
              <span>当前:</span>
              <code className="rounded bg-gray-100 px-1.5 py-0.5 font-mono text-xs text-gray-700">
                {editingProvider.api_key_masked}
              </code>
              <span className="rounded-full bg-emerald-50 px-2 py-0.5 text-xs font-medium text-emerald-600">
                ✓ 已配置
              </span>
            </div>
          )}
          <KeyField
            value={apiKey}
            onChange={setApiKey}
            visible={keyVisible}
            onToggle={() => setKeyVisible((v) => !v)}
          />
        </div>
      </>
    );
  } else if (selection === null) {
    panel = (
      <div className="flex h-full min-h-[240px] flex-col items-center justify-center gap-2 text-sm text-gray-400">
        <ChevronRight className="h-8 w-8 rotate-180" aria-hidden="true" />
        从左侧选择一个 Provider
      </div>
    );
  } else if (isCustom) {
    panel = (
      <>
        <PanelHeader title="自定义模型" />
        <div className="space-y-4">
          <div>
            <Label>名称</Label>
            <input
              value={customName}
              onChange={(e) => setCustomName(e.target.value)}
              placeholder="如: my-openai"
              autoFocus
              aria-label="名称"
              className={inputClass}
            />
          </div>
          <div>
            <Label>API 地址</Label>
            <input
              value={customBaseUrl}
              onChange={(e) => setCustomBaseUrl(e.target.value)}
              placeholder={API_URL_PLACEHOLDER}
              aria-label="API 地址"
              className={`${inputClass} font-mono`}
            />
          </div>
          <div>
            <Label hint="(可选)">API Key </Label>
            <KeyField
              value={apiKey}
              onChange={setApiKey}
              visible={keyVisible}
              onToggle={() => setKeyVisible((v) => !v)}
              autoFocus={false}
            />
          </div>
          <div>
            <Label>API 类型</Label>
            <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="API 类型">
              {API_TYPES.map((t) => (
                <button
                  key={t.value}
                  type="button"
                  role="radio"
                  aria-checked={customApiType === t.value}
                  onClick={() => setCustomApiType(t.value)}
                  className={`rounded-lg border px-3 py-2 text-sm transition-colors ${
                    customApiType === t.value
                      ? "border-[#f94d3a] bg-[#f94d3a]/5 font-medium text-[#f94d3a]"
                      : "border-gray-200 text-gray-600 hover:border-gray-300"
                  }`}
                >
                  {t.label}
                </button>
              ))}
            </div>
          </div>
          <div>
            <Label hint="(至少一个)">模型 ID </Label>
            <div className="flex items-center gap-2">
              <input
                value={pendingCustomModel}
                onChange={(e) => setPendingCustomModel(e.target.value)}
                onKeyDown={onEnter(addCustomModel)}
                placeholder="如 gpt-4o"
                className={`${inputClass} font-mono`}
              />
              <button
                type="button"
                onClick={addCustomModel}
                disabled={pendingCustomModel === ""}
                aria-label="添加模型"
                className="flex h-9 w-9 shrink-0 items-center justify-center rounded-lg bg-[#f94d3a] text-white hover:bg-[#e43f2d] disabled:cursor-not-allowed disabled:bg-gray-200 disabled:text-gray-400"
              >
                <Plus className="h-4 w-4" />
              </button>
            </div>
            {customModelIds.length > 0 && (
              <div className="mt-2 flex flex-wrap gap-1.5">
                {customModelIds.map((id) => (
                  <span
                    key={id}
                    className="inline-flex items-center gap-1 rounded-md bg-gray-100 py-0.5 pl-2 pr-1 font-mono text-xs text-gray-700"
                  >
                    {id}
                    <button
                      type="button"
                      onClick={() => setCustomModelIds(customModelIds.filter((m) => m !== id))}
                      aria-label={`移除 ${id}`}
                      className="rounded px-1 text-gray-400 hover:bg-gray-200 hover:text-gray-700"
                    >
                      ✕
                    </button>
                  </span>
                ))}
              </div>
            )}
          </div>
        </div>
      </>
    );
  } else if (isOllama && preset) {
    panel = (
      <>
        <PanelHeader title={preset.name} subtitle="本地运行，需填写服务地址和要使用的模型" doc={OLLAMA} />
        <div className="space-y-5">
          <div>
            <Label>Ollama 服务地址</Label>
            {ollamaUrlField}
            <p className="mt-1.5 text-xs text-gray-400">本地默认 http://localhost:11434，远程请填写实际地址</p>
          </div>
          <div>
            <Label hint="(至少一个)">模型列表 </Label>
            <p className="mb-2 text-xs text-gray-400">
              请确保已在 Ollama 中拉取对应模型，如{" "}
              <code className="rounded bg-gray-100 px-1 py-0.5 font-mono text-gray-600">ollama pull llama3</code>
            </p>
            <div className="space-y-2">
              {ollamaAddRow("如 qwen2、mistral、phi...")}
              {ollamaRows}
            </div>
          </div>
        </div>
      </>
    );
  } else if (preset) {
    panel = (
      <>
        <PanelHeader
          title={preset.name}
          subtitle={`${preset.suggested_models.length} 个模型将全部安装`}
          doc={hasDocLink(preset.id) ? preset.id : null}
        />
        <div>
          <Label hint={preset.requires_api_key ? undefined : "(可选)"}>API Key</Label>
          <KeyField
            value={apiKey}
            onChange={setApiKey}
            visible={keyVisible}
            onToggle={() => setKeyVisible((v) => !v)}
          />
        </div>
      </>
    );
  }

  const choice = (id: string, title: string, line: string) => {
    const active = selection === id;
    return (
      <button
        key={id}
        type="button"
        onClick={() => choose(id)}
        aria-pressed={active}
        className={`relative w-full overflow-hidden rounded-lg px-3 py-2.5 text-left transition-colors ${
          active ? "bg-white shadow-sm" : "hover:bg-white/70"
        }`}
      >
        {active && <span className="absolute inset-y-1.5 left-0 w-1 rounded-full bg-[#f94d3a]" />}
        <div className={`truncate text-sm font-medium ${active ? "text-[#f94d3a]" : "text-gray-800"}`}>
          {title}
        </div>
        <div className="text-xs text-gray-400">{line}</div>
      </button>
    );
  };

  return (
    <motion.div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4 backdrop-blur-sm"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      onClick={onClose}
    >
      <motion.div
        role="dialog"
        aria-modal="true"
        aria-label={isEdit ? `编辑 Provider: ${editingProvider.name}` : "添加 AI 模型"}
        className="flex max-h-[90vh] w-full max-w-3xl flex-col overflow-hidden rounded-2xl bg-white shadow-2xl"
        initial={{ opacity: 0, scale: 0.96, y: 8 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        exit={{ opacity: 0, scale: 0.96, y: 8 }}
        transition={{ duration: 0.18 }}
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-center justify-between border-b border-gray-100 px-5 py-4">
          <h2 className="flex items-center gap-2 text-lg font-semibold text-gray-900">
            {isEdit ? (
              <Settings className="h-5 w-5 text-[#f94d3a]" aria-hidden="true" />
            ) : (
              <Plus className="h-5 w-5 text-[#f94d3a]" aria-hidden="true" />
            )}
            {isEdit ? `编辑 Provider: ${editingProvider.name}` : "添加 AI 模型"}
          </h2>
          <button
            type="button"
            onClick={onClose}
            aria-label="关闭"
            className="flex h-8 w-8 items-center justify-center rounded-lg text-gray-400 hover:bg-gray-100 hover:text-gray-600"
          >
            <X className="h-4 w-4" aria-hidden="true" />
            <span className="sr-only">✕</span>
          </button>
        </div>

        <div className="flex min-h-0 flex-1">
          {!isEdit && (
            <div className="w-56 shrink-0 overflow-y-auto border-r border-gray-100 bg-gray-50 p-3">
              <div className="mb-2 px-1 text-xs font-medium uppercase tracking-wide text-gray-400">选择提供商</div>
              <div className="space-y-1">
                {officialProviders.map((p) => choice(p.id, p.name, `${p.suggested_models.length} 个模型`))}
                {choice(CUSTOM, "自定义模型", "通用兼容模式")}
              </div>
            </div>
          )}
          <div className="min-w-0 flex-1 overflow-y-auto p-5">
            {panel}
            {error && (
              <div className="mt-4 flex items-start gap-2 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-sm text-red-700">
                <AlertCircle className="mt-0.5 h-4 w-4 shrink-0" aria-hidden="true" />
                <span className="break-all">{error}</span>
              </div>
            )}
          </div>
        </div>

        <div className="flex justify-end gap-2 border-t border-gray-100 px-5 py-3">
          <button
            type="button"
            onClick={onClose}
            className="rounded-lg border border-gray-200 px-4 py-2 text-sm text-gray-700 hover:bg-gray-50"
          >
            取消
          </button>
          {selection !== null && (
            <button
              type="button"
              onClick={() => void save()}
              disabled={!canSave}
              className="inline-flex min-w-20 items-center justify-center gap-1.5 rounded-lg bg-[#f94d3a] px-4 py-2 text-sm font-medium text-white hover:bg-[#e43f2d] disabled:cursor-not-allowed disabled:opacity-50"
            >
              {saving && <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />}
              {isEdit ? "更新" : "添加"}
            </button>
          )}
        </div>
      </motion.div>
    </motion.div>
  );
}
