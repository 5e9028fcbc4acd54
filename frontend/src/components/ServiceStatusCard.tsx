import type { ReactNode } from "react";
import {
  Activity,
  Check,
  Clock,
  Cpu,
  HardDrive,
  Loader2,
  Play,
  RotateCw,
  Square,
  X,
} from "lucide-react";
import type { ServiceStatus } from "../lib/types";

export interface ServiceStatusCardProps {
  status: ServiceStatus | null;
  loading: boolean;
  variant?: "simple" | "detailed";
  onStart: () => void;
  onStop: () => void;
  onRestart: () => void;
  actionLoading?: boolean;
  extraActions?: ReactNode;
}

const GATEWAY_PORT = 18789;

/** Uptime in seconds as the cards show it ("--" when unknown or zero). */
export function formatUptime(seconds: number | null | undefined): string {
  if (!seconds) return "--";
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (hours > 0) return `${hours} 小时 ${minutes} 分钟`;
  if (minutes > 0) return `${minutes} 分钟`;
  return "刚刚启动";
}

interface ServiceButtonsProps {
  running: boolean;
  actionLoading: boolean;
  onStart: () => void;
  onStop: () => void;
  onRestart: () => void;
  size?: "sm" | "md";
}

/** Start, or stop and restart: shared by the header's pill and the dashboard card. */
export function ServiceButtons({
  running,
  actionLoading,
  onStart,
  onStop,
  onRestart,
  size = "md",
}: ServiceButtonsProps) {
  const pad = size === "sm" ? "px-3 py-1.5 text-xs" : "px-4 py-2 text-sm";
  const icon = size === "sm" ? 14 : 16;
  const base = `no-drag inline-flex items-center gap-1.5 rounded-lg font-medium transition-all disabled:cursor-not-allowed disabled:opacity-50 ${pad}`;
  if (running) {
    return (
      <div className="flex items-center gap-2">
        <button
          type="button"
          title="停止服务"
          disabled={actionLoading}
          onClick={onStop}
          className={`${base} bg-red-500 text-white shadow-sm shadow-red-500/20 hover:bg-red-600`}
        >
          <Square size={icon - 2} className="fill-current" />
          停止
        </button>
        <button
          type="button"
          title="重启服务"
          disabled={actionLoading}
          onClick={onRestart}
          className={`${base} border border-gray-200 bg-white text-gray-700 hover:bg-gray-50`}
        >
          <RotateCw size={icon} className={actionLoading ? "animate-spin" : ""} />
          重启
        </button>
      </div>
    );
  }
  return (
    <button
      type="button"
      title="启动服务"
      disabled={actionLoading}
      onClick={onStart}
      className={`${base} bg-green-500 text-white shadow-sm shadow-green-500/25 hover:bg-green-600`}
    >
      {actionLoading ? (
        <Loader2 size={icon} className="animate-spin" />
      ) : (
        <Play size={icon} className="fill-current" />
      )}
      启动
    </button>
  );
}

function SimpleCard({
  status,
  loading,
  onStart,
  onStop,
  onRestart,
  actionLoading,
  extraActions,
}: Required<Omit<ServiceStatusCardProps, "variant" | "extraActions">> & {
  extraActions?: ReactNode;
}) {
  const running = status?.running === true;
  const circle = loading
    ? "bg-amber-100 text-amber-500"
    : running
      ? "bg-green-100 text-green-500"
      : "bg-red-100 text-red-500";
  const headline = loading ? "检测中..." : running ? "veltrane 运行中" : "veltrane 已停止";
  const headlineColor = loading ? "text-amber-600" : running ? "text-green-600" : "text-red-600";

  return (
    <div className="rounded-2xl border border-gray-100 bg-white p-6 shadow-sm">
      <div className="flex items-center gap-5">
        <div
          data-testid="service-indicator"
          className={`flex h-16 w-16 shrink-0 items-center justify-center rounded-full ${circle}`}
        >
          {loading ? (
            <Loader2 size={30} className="animate-spin" />
          ) : running ? (
            <Check size={30} strokeWidth={2.5} />
          ) : (
            <X size={30} strokeWidth={2.5} />
          )}
        </div>
        <div className="min-w-0 flex-1">
          <h3 className={`text-lg font-semibold ${headlineColor}`}>{headline}</h3>
          {running && !loading && (
            <div className="mt-1 flex flex-wrap items-center gap-x-3 gap-y-1 text-sm text-gray-500">
              {status?.uptime_seconds != null && (
                <span>已运行 {formatUptime(status.uptime_seconds)}</span>
              )}
              {status?.memory_mb != null && (
                <span className="flex items-center gap-3">
                  <span className="h-1 w-1 rounded-full bg-gray-300" />
                  <span>占用内存 {status.memory_mb.toFixed(1)} MB</span>
                </span>
              )}
              {extraActions && <span className="ml-auto">{extraActions}</span>}
            </div>
          )}
          {!running && !loading && (
            <p className="mt-1 text-sm text-gray-500">点击右侧按钮启动服务</p>
          )}
        </div>
        {!loading && (
          <div className="shrink-0">
            <ServiceButtons
              running={running}
              actionLoading={actionLoading}
              onStart={onStart}
              onStop={onStop}
              onRestart={onRestart}
            />
          </div>
        )}
      </div>
    </div>
  );
}

function Tile({
  icon,
  label,
  value,
}: {
  icon: ReactNode;
  label: string;
  value: string;
}) {
  return (
    <div className="rounded-xl border border-gray-100 bg-gray-50/70 p-4">
      <div className="mb-2 flex items-center gap-2 text-xs text-gray-500">
        {icon}
        {label}
      </div>
      <div className="truncate text-lg font-semibold text-gray-900">{value}</div>
    </div>
  );
}

function DetailedCard({ status, loading }: { status: ServiceStatus | null; loading: boolean }) {
  const running = status?.running === true;
  const dot = loading ? "warning" : running ? "running" : "stopped";
  const text = loading ? "检测中..." : running ? "运行中" : "已停止";
  const port = status?.port ? status.port : GATEWAY_PORT;
  const memory = status?.memory_mb ? `${status.memory_mb.toFixed(1)} MB` : "--";
  return (
    <div className="rounded-2xl border border-gray-100 bg-white p-6 shadow-sm">
      <div className="mb-4 flex items-center gap-3">
        <h3 className="text-base font-semibold text-gray-900">服务状态</h3>
        <span className="flex items-center gap-2 text-sm text-gray-500">
          <span className={`status-dot ${dot}`} />
          {text}
        </span>
      </div>
      <div className="grid grid-cols-2 gap-3 lg:grid-cols-4">
        <Tile icon={<Activity size={14} className="text-cyan-500" />} label="端口" value={String(port)} />
        <Tile
          icon={<Cpu size={14} className="text-purple-500" />}
          label="进程 ID"
          value={status?.pid != null ? String(status.pid) : "--"}
        />
        <Tile icon={<HardDrive size={14} className="text-green-500" />} label="内存" value={memory} />
        <Tile
          icon={<Clock size={14} className="text-amber-500" />}
          label="运行时间"
          value={formatUptime(status?.uptime_seconds)}
        />
      </div>
    </div>
  );
}

/** The gateway's status: a card with actions (dashboard) or a card of figures (advanced page). */
export default function ServiceStatusCard({
  status,
  loading,
  variant = "simple",
  onStart,
  onStop,
  onRestart,
  actionLoading = false,
  extraActions,
}: ServiceStatusCardProps) {
  if (variant === "detailed") return <DetailedCard status={status} loading={loading} />;
  return (
    <SimpleCard
      status={status}
      loading={loading}
      onStart={onStart}
      onStop={onStop}
      onRestart={onRestart}
      actionLoading={actionLoading}
      extraActions={extraActions}
    />
  );
}
