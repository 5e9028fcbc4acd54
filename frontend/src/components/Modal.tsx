import type { ReactNode } from "react";
import { AnimatePresence, motion } from "motion/react";

interface ModalProps {
  open: boolean;
  /** Called for a click on the backdrop; leave out to keep the dialog open. */
  onBackdrop?: () => void;
  labelledBy?: string;
  /** Accessible name, for a dialog without a heading id. */
  label?: string;
  /** "alertdialog" for a confirmation of something that cannot be undone. */
  role?: "dialog" | "alertdialog";
  children: ReactNode;
}

/** A centred dialog card over a dimmed, blurred backdrop. */
export default function Modal({
  open,
  onBackdrop,
  labelledBy,
  label,
  role = "dialog",
  children,
}: ModalProps) {
  return (
    <AnimatePresence>
      {open && (
        <motion.div
          className="fixed inset-0 z-50 flex items-center justify-center p-4"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.15 }}
        >
          <div
            data-testid="modal-backdrop"
            className="absolute inset-0 bg-black/40 backdrop-blur-sm"
            onClick={onBackdrop}
          />
          <motion.div
            role={role}
            aria-modal="true"
            aria-labelledby={labelledBy}
            aria-label={label}
            className="relative w-full max-w-sm rounded-2xl bg-white p-6 shadow-2xl ring-1 ring-black/5"
            initial={{ opacity: 0, scale: 0.95, y: 8 }}
            animate={{ opacity: 1, scale: 1, y: 0 }}
            exit={{ opacity: 0, scale: 0.95, y: 8 }}
            transition={{ type: "spring", stiffness: 400, damping: 30 }}
          >
            {children}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
