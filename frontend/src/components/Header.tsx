import { isInsideShell } from "../lib/shell";
import type { ServiceStatus } from "../lib/types";
import { ServiceButtons } from "./ServiceStatusCard";

export const pageTitles: Record<string, { title: string; description: string }> = {
  dashboard: { title: "概览", description: "服务状态与快捷操作" },
  ai: { title: "AI 模型配置", description: "配置 AI 提供商和模型" },
  channels: { title: "消息渠道", description: "配置 飞书 QQ 企业微信 钉钉等" },
  settings: { title: "设置", description: "" },
  advanced: { title: "高级", description: "服务详情、实时日志与系统信息" },
  help: { title: "使用帮助", description: "支持指南、视频教程与联系方式" },
};

export interface HeaderProps {
  currentPage: string;
  serviceStatus: ServiceStatus | null;
  onStart: () => void;
  onStop: () => void;
  onRestart: () => void;
  actionLoading?: boolean;
}

export default function Header({
  currentPage,
  serviceStatus,
  onStart,
  onStop,
  onRestart,
  actionLoading = false,
}: HeaderProps) {
  const page = pageTitles[currentPage] ?? { title: "", description: "" };
  const running = serviceStatus?.running === true;
  const showPill = isInsideShell() && currentPage !== "dashboard";

  return (
    <header
      className="drag-region flex h-14 shrink-0 items-center justify-between border-b border-gray-100 px-6"
      data-drag-region
    >
      <div className="flex min-w-0 items-baseline gap-3">
        <h1 className="truncate text-lg font-semibold text-gray-900">{page.title}</h1>
        {page.description && (
          <p className="truncate text-sm text-gray-400">{page.description}</p>
        )}
      </div>

      {showPill && (
        <div data-testid="service-pill" className="no-drag flex shrink-0 items-center gap-3">
          <div className="flex items-center gap-2 rounded-full bg-gray-100 px-3 py-1.5 text-xs font-medium text-gray-600">
            <span className={`status-dot ${running ? "running" : "stopped"}`} />
            {running ? "运行中" : "已停止"}
          </div>
          <ServiceButtons
            size="sm"
            running={running}
            actionLoading={actionLoading}
            onStart={onStart}
            onStop={onStop}
            onRestart={onRestart}
          />
        </div>
      )}
    </header>
  );
}
