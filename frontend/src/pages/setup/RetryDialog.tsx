import { AnimatePresence, motion } from "motion/react";
import { RefreshCw, TriangleAlert } from "lucide-react";

interface RetryDialogProps {
  open: boolean;
  /** What made the last run fail, shown as it came. */
  error: string | null;
  onCancel: () => void;
  onRetry: () => void;
}

export function RetryDialog({ open, error, onCancel, onRetry }: RetryDialogProps) {
  return (
    <AnimatePresence>
      {open && (
        <div className="fixed inset-0 z-50 flex items-center justify-center p-4">
          <motion.div
            data-testid="retry-backdrop"
            className="absolute inset-0 bg-black/60 backdrop-blur-sm"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1 }}
            exit={{ opacity: 0 }}
            onClick={onCancel}
          />
          <motion.div
            role="dialog"
            aria-modal="true"
            aria-labelledby="setup-retry-title"
            className="relative w-full max-w-sm rounded-2xl border border-white/10 bg-[#1a0c0c] p-6 shadow-2xl"
            initial={{ opacity: 0, scale: 0.94, y: 10 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            exit={{ opacity: 0, scale: 0.94, y: 10 }}
          >
            <div className="mb-4 flex items-center gap-3">
              <div className="flex h-10 w-10 items-center justify-center rounded-full bg-red-500/15">
                <TriangleAlert className="h-5 w-5 text-red-400" aria-hidden="true" />
              </div>
              <h3 id="setup-retry-title" className="text-base font-semibold text-white">
                安装失败
              </h3>
            </div>
            <p className="mb-2 text-sm leading-relaxed text-gray-300">安装未能完成：</p>
            {error && (
              <p
                data-testid="retry-error"
                className="mb-3 max-h-40 overflow-y-auto rounded-lg bg-red-500/10 p-2 text-xs leading-relaxed break-all whitespace-pre-wrap text-red-200/90"
              >
                {error}
              </p>
            )}
            <p className="mb-6 text-sm leading-relaxed text-gray-300">是否重新运行安装？</p>
            <div className="flex justify-end gap-3">
              <button
                type="button"
                onClick={onCancel}
                className="rounded-lg border border-white/10 px-4 py-2 text-sm text-gray-300 transition-colors hover:bg-white/5"
              >
                取消
              </button>
              <button
                type="button"
                onClick={onRetry}
                className="flex items-center gap-2 rounded-lg bg-blue-600 px-4 py-2 text-sm font-medium text-white transition-colors hover:bg-blue-500"
              >
                <RefreshCw className="h-4 w-4" aria-hidden="true" />
                重新运行安装
              </button>
            </div>
          </motion.div>
        </div>
      )}
    </AnimatePresence>
  );
}
