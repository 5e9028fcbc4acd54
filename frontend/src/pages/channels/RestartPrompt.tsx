import { Loader2, RefreshCw } from "lucide-react";
import Modal from "../../components/Modal";

export interface RestartPromptProps {
  title: string;
  open: boolean;
  restarting: boolean;
  /** Why the last restart failed, shown until the next attempt. */
  error?: string | null;
  onRestart: () => void;
  onClose: () => void;
}

/** Offers to restart the gateway so that a changed channel setting takes effect. */
export default function RestartPrompt({ title, open, restarting, error, onRestart, onClose }: RestartPromptProps) {
  return (
    <Modal open={open} onBackdrop={restarting ? undefined : onClose} labelledBy="restart-prompt-title">
      <div className="flex flex-col items-center text-center">
        <div className="mb-4 flex h-12 w-12 items-center justify-center rounded-full bg-[#fef3f2] text-[#f94d3a]">
          <RefreshCw className="h-6 w-6" />
        </div>
        <h3 id="restart-prompt-title" className="text-lg font-semibold text-gray-900">
          {title}
        </h3>
        <p className="mt-2 text-sm text-gray-500">需要重启 Veltrane 才能使配置生效</p>
        {error && (
          <p role="alert" className="mt-3 w-full break-all rounded-lg bg-red-50 px-3 py-2 text-left text-sm text-red-600">
            {error}
          </p>
        )}
        <div className="mt-6 flex w-full flex-col gap-2">
          <button
            type="button"
            onClick={onRestart}
            disabled={restarting}
            className="flex w-full items-center justify-center gap-2 rounded-xl bg-[#f94d3a] px-4 py-2.5 text-sm font-medium text-white shadow-sm transition hover:bg-[#e63024] disabled:cursor-not-allowed disabled:opacity-70"
          >
            {restarting ? (
              <>
                <Loader2 className="h-4 w-4 animate-spin" />
                重启中...
              </>
            ) : (
              "立即重启"
            )}
          </button>
          <button
            type="button"
            onClick={onClose}
            disabled={restarting}
            className="w-full rounded-xl px-4 py-2.5 text-sm font-medium text-gray-600 transition hover:bg-gray-100 disabled:cursor-not-allowed disabled:opacity-60"
          >
            稍后手动重启
          </button>
        </div>
      </div>
    </Modal>
  );
}
