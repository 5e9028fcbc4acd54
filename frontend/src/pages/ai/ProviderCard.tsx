import { useState } from "react";
import { Loader2, Pencil, Trash2 } from "lucide-react";
import { Collapse, FoldChevron } from "../../components/Collapse";
import Modal from "../../components/Modal";
import { invoke } from "../../lib/shell";
import { errorText, type ConfiguredProvider, type OfficialProvider } from "./types";

export interface ProviderCardProps {
  provider: ConfiguredProvider;
  officialProviders: OfficialProvider[];
  onSetPrimary: (modelId: string) => Promise<void>;
  onReload: () => void;
  onEdit: () => void;
  expanded: boolean;
  onToggle: () => void;
  restartGateway: () => Promise<unknown>;
  onDeleted: (providerName: string) => void;
}

export default function ProviderCard({
  provider,
  officialProviders,
  onSetPrimary,
  onReload,
  onEdit,
  expanded,
  onToggle,
  restartGateway,
  onDeleted,
}: ProviderCardProps) {
  // Chosen once when the card is created; a reload does not move the user's choice.
  const [chosen, setChosen] = useState<string | null>(
    () => (provider.models.find((m) => m.is_primary) ?? provider.models[0])?.full_id ?? null,
  );
  const [applying, setApplying] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);

  const title = officialProviders.find((p) => p.id === provider.name)?.name ?? provider.name;
  const inUse = provider.models.some((m) => m.is_primary);
  const chosenIsPrimary = provider.models.some((m) => m.full_id === chosen && m.is_primary);

  const apply = async () => {
    if (!chosen) return;
    setApplying(true);
    try {
      await onSetPrimary(chosen);
    } finally {
      setApplying(false);
    }
  };

  const closeConfirm = () => {
    if (deleting) return;
    setConfirmOpen(false);
    setDeleteError(null);
  };

  const remove = async () => {
    setDeleting(true);
    setDeleteError(null);
    const heldPrimary = provider.models.some((m) => m.is_primary);
    try {
      await invoke("delete_provider", { providerName: provider.name });
      if (heldPrimary) await restartGateway();
      setConfirmOpen(false);
      onDeleted(provider.name);
      onReload();
    } catch (e) {
      setDeleteError(`删除失败: ${errorText(e)}`);
    } finally {
      setDeleting(false);
    }
  };

  return (
    <div
      className={`overflow-hidden rounded-xl border bg-white transition-shadow ${
        expanded ? "border-[#f94d3a]/40 shadow-md" : "border-gray-200 shadow-sm hover:shadow"
      }`}
    >
      <button
        type="button"
        onClick={onToggle}
        aria-expanded={expanded}
        className="flex w-full items-center justify-between gap-3 px-5 py-4 text-left"
      >
        <div className="flex min-w-0 items-center gap-3">
          <span className="truncate text-base font-semibold text-gray-900">{title}</span>
          {inUse ? (
            <span className="shrink-0 rounded-full bg-emerald-50 px-2 py-0.5 text-xs font-medium text-emerald-600">
              使用中
            </span>
          ) : (
            <span className="shrink-0 rounded-full bg-gray-100 px-2 py-0.5 text-xs font-medium text-gray-500">
              未使用
            </span>
          )}
        </div>
        <FoldChevron open={expanded} className="h-5 w-5 text-gray-400" />
      </button>

      <Collapse open={expanded}>
        <div className="border-t border-gray-100 px-5 pb-4 pt-3">
          <div className="mb-2 text-xs font-medium text-gray-500">选择要使用的模型</div>
          <div className="space-y-1.5">
            {provider.models.map((m) => {
              const selected = m.full_id === chosen;
              return (
                <button
                  key={m.full_id}
                  type="button"
                  onClick={() => setChosen(m.full_id)}
                  aria-pressed={selected}
                  className={`flex w-full items-center gap-3 rounded-lg border px-3 py-2 text-left transition-colors ${
                    selected ? "border-[#f94d3a] bg-[#f94d3a]/5" : "border-gray-200 hover:border-gray-300"
                  }`}
                >
                  <span
                    className={`flex h-4 w-4 shrink-0 items-center justify-center rounded-full border-2 ${
                      selected ? "border-[#f94d3a]" : "border-gray-300"
                    }`}
                  >
                    {selected && <span className="h-2 w-2 rounded-full bg-[#f94d3a]" />}
                  </span>
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm font-medium text-gray-900">{m.name}</span>
                    <span className="block truncate font-mono text-xs text-gray-400">{m.id}</span>
                  </span>
                  {m.is_primary && (
                    <span className="shrink-0 text-xs font-medium text-emerald-600">当前使用</span>
                  )}
                </button>
              );
            })}
          </div>

          <div className="mt-4 flex items-center justify-between gap-2">
            <div className="flex items-center gap-1">
              <button
                type="button"
                onClick={onEdit}
                className="inline-flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm text-gray-600 hover:bg-gray-100"
              >
                <Pencil className="h-4 w-4" aria-hidden="true" />
                编辑
              </button>
              <button
                type="button"
                onClick={() => {
                  setDeleteError(null);
                  setConfirmOpen(true);
                }}
                disabled={deleting}
                className="inline-flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm text-red-500 hover:bg-red-50 disabled:opacity-50"
              >
                {deleting ? (
                  <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
                ) : (
                  <Trash2 className="h-4 w-4" aria-hidden="true" />
                )}
                删除
              </button>
            </div>
            <button
              type="button"
              onClick={() => void apply()}
              disabled={applying || !chosen || chosenIsPrimary}
              className={`inline-flex items-center gap-1.5 rounded-lg px-4 py-1.5 text-sm font-medium transition-colors disabled:cursor-not-allowed ${
                chosenIsPrimary
                  ? "bg-gray-100 text-gray-400"
                  : "bg-[#f94d3a] text-white hover:bg-[#e43f2d] disabled:opacity-50"
              }`}
            >
              {applying && <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />}
              {chosenIsPrimary ? "已应用" : "切换并应用"}
            </button>
          </div>
        </div>
      </Collapse>

      <Modal open={confirmOpen} onBackdrop={closeConfirm} role="alertdialog" label="确定删除？">
        <div className="text-center">
          <div className="mx-auto mb-3 flex h-12 w-12 items-center justify-center rounded-full bg-red-50 text-red-500">
            <Trash2 className="h-6 w-6" aria-hidden="true" />
          </div>
          <h3 className="text-base font-semibold text-gray-900">确定删除？</h3>
          <p className="mt-1 text-sm text-gray-500">将删除模型「{title}」的配置</p>
          {deleteError && (
            <div className="mt-3 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-left text-sm text-red-700 break-all">
              {deleteError}
            </div>
          )}
          <div className="mt-5 flex gap-2">
            <button
              type="button"
              onClick={() => void remove()}
              disabled={deleting}
              className="inline-flex flex-1 items-center justify-center gap-1.5 rounded-lg bg-red-500 px-4 py-2 text-sm font-medium text-white hover:bg-red-600 disabled:opacity-70"
            >
              {deleting && <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />}
              {deleting ? "删除中..." : "确定"}
            </button>
            <button
              type="button"
              onClick={closeConfirm}
              disabled={deleting}
              className="flex-1 rounded-lg border border-gray-200 px-4 py-2 text-sm text-gray-700 hover:bg-gray-50 disabled:opacity-50"
            >
              取消
            </button>
          </div>
        </div>
      </Modal>
    </div>
  );
}
