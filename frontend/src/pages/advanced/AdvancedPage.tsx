// The advanced page: detailed gateway status, the gateway's log as it grows, the front end's
// own log, diagnostics and a system summary.

import { useCallback, useEffect, useRef, useState } from "react";
import { Activity, RefreshCw, Trash2 } from "lucide-react";
import ServiceStatusCard from "../../components/ServiceStatusCard";
import { api, invoke, isInsideShell } from "../../lib/shell";
import { useShownState } from "../../lib/state";
import type { ServiceStatus } from "../../lib/types";
import AppLogViewer from "./AppLogViewer";
import DiagnosticsPanel from "./DiagnosticsPanel";
import SystemInfoPanel from "./SystemInfoPanel";
import LogPanelHeader from "./LogPanelHeader";
import { serviceLineColor } from "./logFormat";

const STATUS_POLL_MS = 3000;
const LOG_POLL_MS = 2000;
const LOG_LINES = 50;
/** The gateway log follows new lines while the view is within this distance of its end. */
const FOLLOW_DISTANCE_PX = 50;
/**
 * How much of one gateway log line the panel draws. The window lays wrapped text out at a cost
 * that grows with its length: fifty lines of 64 KiB (what the log fetch may bring) held the whole
 * window for seconds at every change. Longer lines are cut here and marked as the fetch marks its
 * own cuts; the line's colour still follows its whole text.
 */
const SHOWN_LINE_CHARS = 2000;
const CUT_MARK = "…[截断]";

function shownLine(line: string): string {
  if (line.length <= SHOWN_LINE_CHARS) return line;
  let end = SHOWN_LINE_CHARS;
  // Never split a surrogate pair.
  const last = line.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return line.slice(0, end) + CUT_MARK;
}

// What the detailed card shows of a status (the uptime by the minute, the memory to 0.1 MB): a
// poll that changes none of it renders nothing.
const shownStatus = (status: ServiceStatus | null) =>
  status && [
    status.running,
    status.port,
    status.pid,
    status.memory_mb?.toFixed(1) ?? null,
    status.uptime_seconds ? Math.floor(status.uptime_seconds / 60) : null,
  ];

const noop = () => undefined;

function sameLines(a: string[], b: string[]): boolean {
  return a.length === b.length && a.every((line, i) => line === b[i]);
}

interface ServiceLogViewerProps {
  lines: string[];
  expanded: boolean;
  autoRefresh: boolean;
  onToggleExpanded: () => void;
  onToggleAutoRefresh: (on: boolean) => void;
  onRefresh: () => void;
  onClear: () => void;
}

function ServiceLogViewer({
  lines,
  expanded,
  autoRefresh,
  onToggleExpanded,
  onToggleAutoRefresh,
  onRefresh,
  onClear,
}: ServiceLogViewerProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  // Whether the reader was at the end before the last change: new lines may push the end
  // further away than the follow distance, and following must not stop because of that.
  const atEndRef = useRef(true);

  const nearEnd = (box: HTMLDivElement) =>
    box.scrollHeight - box.scrollTop <= box.clientHeight + FOLLOW_DISTANCE_PX;

  useEffect(() => {
    const box = boxRef.current;
    if (!expanded || !autoRefresh || !box) return;
    if (atEndRef.current || nearEnd(box)) {
      box.scrollTop = box.scrollHeight;
      atEndRef.current = true;
    }
  }, [lines, expanded, autoRefresh]);

  return (
    <section
      data-testid="service-log-viewer"
      className="overflow-hidden rounded-2xl border border-gray-800 bg-gray-900 shadow-sm"
    >
      <LogPanelHeader
        icon={<Activity className="h-4 w-4 text-green-400" />}
        title="服务运行日志"
        count={`(${lines.length} 行)`}
        expanded={expanded}
        onToggle={onToggleExpanded}
      >
        <label className="flex cursor-pointer items-center gap-1.5 text-xs text-gray-400">
          <input
            type="checkbox"
            checked={autoRefresh}
            onChange={(e) => onToggleAutoRefresh(e.target.checked)}
            className="h-3.5 w-3.5 accent-[#f94d3a]"
          />
          自动刷新
        </label>
        <button
          type="button"
          title="刷新日志"
          aria-label="刷新日志"
          onClick={onRefresh}
          className="rounded-md p-1.5 text-gray-400 transition-colors hover:bg-white/10 hover:text-gray-100"
        >
          <RefreshCw className="h-4 w-4" />
        </button>
        <button
          type="button"
          title="清空服务日志"
          aria-label="清空服务日志"
          onClick={onClear}
          className="rounded-md p-1.5 text-gray-400 transition-colors hover:bg-white/10 hover:text-red-400"
        >
          <Trash2 className="h-4 w-4" />
        </button>
      </LogPanelHeader>
      {expanded && (
        <div
          ref={boxRef}
          data-testid="service-log-box"
          onScroll={(e) => {
            atEndRef.current = nearEnd(e.currentTarget);
          }}
          className="h-64 overflow-y-auto border-t border-white/5 bg-gray-950/60 px-4 py-3 font-mono text-xs leading-relaxed"
        >
          {lines.length === 0 ? (
            <div className="flex h-full items-center justify-center text-gray-500">
              暂无日志，请先启动服务
            </div>
          ) : (
            lines.map((line, i) => (
              <div
                key={i}
                data-testid="service-log-line"
                className="whitespace-pre-wrap break-all"
                style={{ color: serviceLineColor(line) }}
              >
                {shownLine(line)}
              </div>
            ))
          )}
        </div>
      )}
    </section>
  );
}

export default function AdvancedPage() {
  const [status, setStatus] = useShownState<ServiceStatus | null>(null, shownStatus);
  const [statusLoading, setStatusLoading] = useShownState(true, (value) => value);
  const [logLines, setLogLines] = useState<string[]>([]);
  const [logExpanded, setLogExpanded] = useState(true);
  const [autoRefresh, setAutoRefresh] = useState(true);

  const pollStatus = useCallback(() => {
    if (!isInsideShell()) {
      setStatusLoading(false);
      return;
    }
    api
      .getServiceStatus()
      .then(setStatus, () => undefined)
      .finally(() => setStatusLoading(false));
  }, [setStatus, setStatusLoading]);

  // One log fetch at a time: a tick (or a click) while the previous fetch is still out is
  // skipped, so a slow answer never lets the calls pile up.
  const logFetchPending = useRef(false);
  const fetchLogs = useCallback(() => {
    if (!isInsideShell() || logFetchPending.current) return;
    logFetchPending.current = true;
    invoke<string[]>("get_logs", { lines: LOG_LINES })
      .then(
        (next) => setLogLines((prev) => (sameLines(prev, next) ? prev : next)),
        () => undefined,
      )
      .finally(() => {
        logFetchPending.current = false;
      });
  }, []);

  const clearLogs = useCallback(() => {
    if (!isInsideShell()) return;
    api.clearServiceLogs().then(
      () => setLogLines([]),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    pollStatus();
    fetchLogs();
    if (!isInsideShell()) return;
    const statusTimer = setInterval(pollStatus, STATUS_POLL_MS);
    const logTimer = autoRefresh ? setInterval(fetchLogs, LOG_POLL_MS) : undefined;
    return () => {
      clearInterval(statusTimer);
      if (logTimer !== undefined) clearInterval(logTimer);
    };
  }, [autoRefresh, pollStatus, fetchLogs]);

  return (
    <div data-testid="advanced-page" className="h-full space-y-6 overflow-y-auto">
      <ServiceStatusCard
        status={status}
        loading={statusLoading}
        variant="detailed"
        onStart={noop}
        onStop={noop}
        onRestart={noop}
      />
      <ServiceLogViewer
        lines={logLines}
        expanded={logExpanded}
        autoRefresh={autoRefresh}
        onToggleExpanded={() => setLogExpanded((v) => !v)}
        onToggleAutoRefresh={setAutoRefresh}
        onRefresh={fetchLogs}
        onClear={clearLogs}
      />
      <AppLogViewer />
      <DiagnosticsPanel />
      <SystemInfoPanel />
    </div>
  );
}
