import type { ReactNode } from "react";
import { motion } from "motion/react";
import { CircleCheck, LoaderCircle } from "lucide-react";

export function CheckingPanel() {
  return (
    <motion.div
      key="checking"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      className="flex flex-col items-center py-10 text-center"
      data-testid="setup-checking"
    >
      <div className="relative mb-5">
        <div className="absolute inset-0 rounded-full bg-red-500/30 blur-xl" aria-hidden="true" />
        <LoaderCircle className="relative h-12 w-12 animate-spin text-red-400" aria-hidden="true" />
      </div>
      <p className="text-base font-medium text-white">正在检测系统环境...</p>
      <p className="mt-2 text-xs text-gray-400">正在校验 Node.js / Git / Veltrane 与预置插件状态</p>
    </motion.div>
  );
}

export function CompletePanel({ recheck }: { recheck?: ReactNode }) {
  return (
    <motion.div
      key="complete"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      className="flex flex-col items-center py-10 text-center"
    >
      <motion.div
        initial={{ scale: 0 }}
        animate={{ scale: 1 }}
        transition={{ type: "spring", stiffness: 260, damping: 16 }}
        className="mb-5 flex h-16 w-16 items-center justify-center rounded-full bg-green-500/15 ring-1 ring-green-500/40"
      >
        <CircleCheck className="h-9 w-9 text-green-400" aria-hidden="true" />
      </motion.div>
      <p className="text-lg font-semibold text-white">环境就绪！</p>
      <p className="mt-2 text-sm text-gray-400">基础环境与预置插件均已就绪</p>
      {recheck && <div className="mt-6 flex w-full">{recheck}</div>}
    </motion.div>
  );
}
