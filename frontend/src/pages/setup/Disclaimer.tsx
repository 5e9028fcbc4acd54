import { motion } from "motion/react";
import { ArrowRight, Check, TriangleAlert } from "lucide-react";

export function Disclaimer({ onConfirm }: { onConfirm: () => void }) {
  return (
    <motion.div
      key="disclaimer"
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      exit={{ opacity: 0, y: -8 }}
      className="space-y-5"
    >
      <div className="rounded-xl border border-red-500/30 bg-red-500/10 p-4">
        <div className="mb-3 flex items-center gap-2 text-red-400">
          <TriangleAlert className="h-5 w-5 shrink-0" aria-hidden="true" />
          <h2 className="text-sm font-semibold">重要提示与免责声明</h2>
        </div>
        <div className="space-y-2.5 text-sm leading-relaxed text-gray-300">
          <p className="font-medium text-white">
            Veltrane 属于新兴技术，请不要在有重要文件的电脑上安装以免造成财产损失。
          </p>
          <p>本项目是对开源项目的整合包，旨在简化配置流程。如若造成资产损失，本人及开发团队概不负责。</p>
          <p className="text-xs italic text-gray-400">
            继续操作即表示您已阅读并同意上述免责声明，并愿意自行承担相关风险。
          </p>
        </div>
      </div>
      <button
        type="button"
        onClick={onConfirm}
        className="group flex w-full items-center justify-center gap-2 rounded-xl bg-blue-600 px-4 py-3 text-sm font-semibold text-white shadow-lg shadow-blue-900/40 transition-colors hover:bg-blue-500 focus:outline-none focus-visible:ring-2 focus-visible:ring-blue-400"
      >
        <Check className="h-4 w-4" aria-hidden="true" />
        <span>我已阅读并理解，确认安装</span>
        <ArrowRight
          className="h-4 w-4 transition-transform duration-200 group-hover:translate-x-1"
          aria-hidden="true"
        />
      </button>
    </motion.div>
  );
}
