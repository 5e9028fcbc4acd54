import { useEffect, useRef } from "react";
import { motion } from "motion/react";
import { CheckCircle2, XCircle } from "lucide-react";

export type ToastType = "success" | "error";

export interface ToastProps {
  message: string;
  type: ToastType;
  onClose: () => void;
}

/** How long a toast stays before it dismisses itself. */
export const TOAST_DURATION_MS = 3000;

/**
 * A short-lived pill at the top centre of the window. It dismisses itself after three seconds
 * or at once on a click. Render it inside `AnimatePresence` to get the leave animation, and give
 * it a fresh `key` for each new toast so a repeated message runs its own timer.
 */
export default function Toast({ message, type, onClose }: ToastProps) {
  // The parent usually passes a new closure each render; keep the timer tied to the toast only.
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  useEffect(() => {
    const timer = setTimeout(() => onCloseRef.current(), TOAST_DURATION_MS);
    return () => clearTimeout(timer);
  }, [message, type]);

  const success = type === "success";
  const Icon = success ? CheckCircle2 : XCircle;

  return (
    <div className="pointer-events-none fixed inset-x-0 top-4 z-[1000] flex justify-center px-4">
      <motion.div
        role={success ? "status" : "alert"}
        initial={{ opacity: 0, y: -16 }}
        animate={{ opacity: 1, y: 0 }}
        exit={{ opacity: 0, y: -16 }}
        transition={{ duration: 0.2, ease: "easeOut" }}
        onClick={() => onCloseRef.current()}
        className={`pointer-events-auto flex max-w-[90vw] cursor-pointer items-center gap-2 rounded-full px-4 py-2 text-sm font-medium text-white shadow-lg ${
          success ? "bg-[#059669]" : "bg-[#dc2626]"
        }`}
      >
        <Icon className="h-4 w-4 shrink-0" aria-hidden="true" />
        <span className="break-all">{message}</span>
      </motion.div>
    </div>
  );
}
