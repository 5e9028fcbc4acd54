import { useEffect, useRef } from "react";
import { AnimatePresence, motion } from "motion/react";
import { ArrowRight, CircleCheck, LoaderCircle, RefreshCw, TriangleAlert } from "lucide-react";
import {
  COMPONENT_ROWS,
  type ComponentRowSpec,
  type EnvironmentStatus,
  type InstallProgress,
} from "./model";

function ComponentRow({
  spec,
  status,
  progress,
  installing,
}: {
  spec: ComponentRowSpec;
  status: EnvironmentStatus;
  progress: InstallProgress | undefined;
  installing: boolean;
}) {
  const ready = spec.isReady(status);
  // Outside a running installation nothing is in progress: no spinner, no "进行中...".
  const idleText = installing ? "进行中..." : "未就绪";
  const Icon = spec.icon;
  const tint = ready
    ? "bg-green-500/15 text-green-400"
    : progress
      ? "bg-rose-500/15 text-rose-400"
      : "bg-white/5 text-gray-400";

  return (
    <li
      data-testid={`component-${spec.key}`}
      className="flex items-center gap-3 rounded-xl border border-white/5 bg-white/[0.03] px-3 py-2.5"
    >
      <div className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${tint}`}>
        <Icon className="h-4.5 w-4.5" aria-hidden="true" />
      </div>
      <div className="min-w-0 flex-1">
        <p className="text-sm font-medium text-white">{spec.label}</p>
        <p className="truncate text-xs text-gray-400" title={ready ? undefined : progress?.message}>
          {ready ? "已就绪" : (progress?.message ?? idleText)}
        </p>
      </div>
      <div className="flex w-5 shrink-0 justify-end">
        {ready ? (
          <CircleCheck className="h-5 w-5 text-green-400" aria-label="已就绪" />
        ) : progress ? (
          progress.error ? (
            <TriangleAlert className="h-5 w-5 text-red-400" aria-label="出错" />
          ) : installing ? (
            <LoaderCircle className="h-5 w-5 animate-spin text-rose-400" aria-label="进行中" />
          ) : null
        ) : null}
      </div>
    </li>
  );
}

function LogPanel({ lines }: { lines: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  // Follow the newest line on every redraw.
  useEffect(() => {
    const el = box.current;
    if (el && typeof el.scrollTo === "function") {
      el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
    }
  });

  return (
    <motion.div
      initial={{ height: 0, opacity: 0 }}
      animate={{ height: 200, opacity: 1 }}
      exit={{ height: 0, opacity: 0 }}
      transition={{ duration: 0.25 }}
      className="overflow-hidden"
    >
      <div
        ref={box}
        data-testid="install-log"
        className="mt-2 h-[200px] overflow-y-auto rounded-lg border border-white/10 bg-black/60 p-3 font-mono text-[11px] leading-relaxed text-gray-300"
      >
        {lines.length === 0 ? (
          <p className="text-gray-500">等待日志输出...</p>
        ) : (
          lines.map((line, i) => (
            <p key={i} className="break-all whitespace-pre-wrap">
              <span className="mr-1.5 text-gray-500">[{i + 1}]</span>
              {line}
            </p>
          ))
        )}
      </div>
    </motion.div>
  );
}

export function ErrorBox({ error }: { error: string }) {
  return (
    <div role="alert" className="rounded-xl border border-red-500/30 bg-red-500/10 p-3">
      <div className="mb-1 flex items-center gap-2 text-red-400">
        <TriangleAlert className="h-4 w-4 shrink-0" aria-hidden="true" />
        <p className="text-sm font-semibold">安装遇到问题</p>
      </div>
      <p className="text-xs leading-relaxed break-all whitespace-pre-wrap text-red-200/90">{error}</p>
    </div>
  );
}

export function RecheckButton({
  checking,
  installing,
  onClick,
}: {
  checking: boolean;
  installing: boolean;
  onClick: () => void;
}) {
  const busy = checking || installing;
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={busy}
      className="flex flex-1 items-center justify-center gap-2 rounded-xl border border-white/10 bg-white/5 px-4 py-2.5 text-sm font-medium text-white transition-colors hover:bg-white/10 disabled:cursor-not-allowed disabled:opacity-60"
    >
      <RefreshCw className={`h-4 w-4 ${busy ? "animate-spin" : ""}`} aria-hidden="true" />
      {installing ? "正在安装（预估需要 10 分钟）..." : "重新自检"}
    </button>
  );
}

interface InstallPanelProps {
  status: EnvironmentStatus;
  progress: Record<string, InstallProgress>;
  installing: boolean;
  checking: boolean;
  logLines: string[];
  logShown: boolean;
  onToggleLog: () => void;
  error: string | null;
  onRecheck: () => void;
  onFinish: () => void;
}

export function InstallPanel({
  status,
  progress,
  installing,
  checking,
  logLines,
  logShown,
  onToggleLog,
  error,
  onRecheck,
  onFinish,
}: InstallPanelProps) {
  return (
    <motion.div
      key="install"
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      exit={{ opacity: 0, y: -8 }}
      className="space-y-4"
    >
      <ul className="space-y-2">
        {COMPONENT_ROWS.map((spec) => (
          <ComponentRow
            key={spec.key}
            spec={spec}
            status={status}
            progress={progress[spec.key]}
            installing={installing}
          />
        ))}
      </ul>

      {!installing && !status.ready && !error && (
        <div className="rounded-xl border border-blue-500/20 bg-blue-500/10 p-3">
          <div className="mb-1 flex items-center gap-2 text-blue-300">
            <RefreshCw className="h-4 w-4" aria-hidden="true" />
            <p className="text-sm font-semibold">网络加速已开启</p>
          </div>
          <p className="text-xs leading-relaxed text-gray-300">
            系统已自动配置 <span className="text-blue-400">阿里镜像源 (npmmirror)</span> 以确保在国内环境下的秒级安装体验。
          </p>
        </div>
      )}

      <div>
        <button
          type="button"
          onClick={onToggleLog}
          className="flex items-center gap-2 text-xs text-gray-400 transition-colors hover:text-gray-200"
        >
          <span
            data-testid="log-dot"
            className={`h-2 w-2 rounded-full ${installing ? "animate-pulse bg-rose-400" : "bg-gray-500"}`}
          />
          <span>{logShown ? "隐藏运行日志" : "显示运行日志"}</span>
          <span className="text-gray-500">({logLines.length} lines)</span>
        </button>
        <AnimatePresence initial={false}>{logShown && <LogPanel lines={logLines} />}</AnimatePresence>
      </div>

      {error && <ErrorBox error={error} />}

      <div className="flex gap-3">
        <RecheckButton checking={checking} installing={installing} onClick={onRecheck} />
        {status.ready && (
          <button
            type="button"
            onClick={onFinish}
            className="group flex flex-1 items-center justify-center gap-2 rounded-xl bg-blue-600 px-4 py-2.5 text-sm font-semibold text-white transition-colors hover:bg-blue-500"
          >
            立即体验
            <ArrowRight
              className="h-4 w-4 transition-transform group-hover:translate-x-1"
              aria-hidden="true"
            />
          </button>
        )}
      </div>
    </motion.div>
  );
}
