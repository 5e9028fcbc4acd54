// The front end's own log: every line of the page's log store, with level and module filters,
// export to a text file and clearing.

import { useEffect, useMemo, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { ChevronDown, Download, RefreshCw, Terminal, Trash2 } from "lucide-react";
import { logStore, type LogEntry } from "../../lib/logger";
import { isInsideShell, listenEvent } from "../../lib/shell";
import LogPanelHeader from "./LogPanelHeader";
import {
  LEVEL_ROW_TINTS,
  LEVEL_TEXT_COLORS,
  argsText,
  clockTextMs,
  exportFileName,
  exportLine,
  moduleColor,
} from "./logFormat";

type LevelFilter = "all" | LogEntry["level"];

const LEVEL_OPTIONS: Array<{ value: LevelFilter; label: string }> = [
  { value: "all", label: "所有级别" },
  { value: "debug", label: "Debug" },
  { value: "info", label: "Info" },
  { value: "warn", label: "Warn" },
  { value: "error", label: "Error" },
];

/** What the desktop shell reports once a file the page downloaded is saved (or is not). */
interface SavedFile {
  fileName: string;
  path: string | null;
  error: string | null;
}

/** Where the last export went, shown under the header. */
type ExportNote = { ok: boolean; text: string };

function downloadText(text: string, fileName: string): void {
  const blob = new Blob([text], { type: "text/plain" });
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.style.display = "none";
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
}

function IconButton({
  title,
  onClick,
  children,
}: {
  title: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
      className="rounded-md p-1.5 text-gray-400 transition-colors hover:bg-white/10 hover:text-gray-100"
    >
      {children}
    </button>
  );
}

const selectClass =
  "cursor-pointer appearance-none rounded-md border border-white/10 bg-gray-800 py-1 pl-2 pr-7 text-xs text-gray-200 outline-none transition-colors hover:border-white/20 focus:border-white/30";

/** A dark drop-down with its own chevron (the platform's arrow does not fit the dark header). */
function Select({ children, ...props }: ComponentProps<"select">) {
  return (
    <span className="relative inline-flex items-center">
      <select {...props} className={selectClass}>
        {children}
      </select>
      <ChevronDown className="pointer-events-none absolute right-2 h-3 w-3 text-gray-400" />
    </span>
  );
}

export default function AppLogViewer() {
  const [entries, setEntries] = useState<LogEntry[]>(() => logStore.getAll());
  const [levelFilter, setLevelFilter] = useState<LevelFilter>("all");
  const [moduleFilter, setModuleFilter] = useState<string>("all");
  const [autoScroll, setAutoScroll] = useState(true);
  const [expanded, setExpanded] = useState(true);
  const [exportNote, setExportNote] = useState<ExportNote | null>(null);
  const exportingRef = useRef<string | null>(null);
  const boxRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setEntries(logStore.getAll());
    return logStore.subscribe(() => setEntries(logStore.getAll()));
  }, []);

  // Inside the desktop shell the download is saved by the window, which then says where.
  useEffect(() => {
    if (!isInsideShell()) return;
    return listenEvent<SavedFile>("download-finished", ({ payload }) => {
      if (!payload || payload.fileName !== exportingRef.current) return;
      exportingRef.current = null;
      setExportNote(
        payload.path
          ? { ok: true, text: `日志已导出到 ${payload.path}` }
          : { ok: false, text: `导出日志失败：${payload.error ?? "未知错误"}` },
      );
    });
  }, []);

  const modules = useMemo(() => {
    const seen: string[] = [];
    for (const entry of entries) if (!seen.includes(entry.module)) seen.push(entry.module);
    return seen;
  }, [entries]);

  const filtered = useMemo(
    () =>
      entries.filter(
        (e) =>
          (levelFilter === "all" || e.level === levelFilter) &&
          (moduleFilter === "all" || e.module === moduleFilter),
      ),
    [entries, levelFilter, moduleFilter],
  );

  useEffect(() => {
    const box = boxRef.current;
    if (expanded && autoScroll && box) box.scrollTop = box.scrollHeight;
  }, [entries, autoScroll, expanded]);

  const exportLogs = () => {
    const text = filtered.map(exportLine).join("\n");
    const fileName = exportFileName(new Date());
    exportingRef.current = fileName;
    setExportNote(null);
    downloadText(text, fileName);
  };

  return (
    <section
      data-testid="app-log-viewer"
      className="overflow-hidden rounded-2xl border border-gray-800 bg-gray-900 shadow-sm"
    >
      <LogPanelHeader
        icon={<Terminal className="h-4 w-4 text-purple-400" />}
        title="应用日志"
        count={`(${filtered.length} 条)`}
        expanded={expanded}
        onToggle={() => setExpanded((v) => !v)}
        wrap
      >
        <Select
          aria-label="日志级别"
          value={levelFilter}
          onChange={(e) => setLevelFilter(e.target.value as LevelFilter)}
        >
          {LEVEL_OPTIONS.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </Select>
        <Select
          aria-label="日志模块"
          value={moduleFilter}
          onChange={(e) => setModuleFilter(e.target.value)}
        >
          <option value="all">所有模块</option>
          {modules.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </Select>
        <label className="flex cursor-pointer items-center gap-1.5 text-xs text-gray-400">
          <input
            type="checkbox"
            checked={autoScroll}
            onChange={(e) => setAutoScroll(e.target.checked)}
            className="h-3.5 w-3.5 accent-[#f94d3a]"
          />
          自动滚动
        </label>
        <IconButton title="导出日志" onClick={exportLogs}>
          <Download className="h-4 w-4" />
        </IconButton>
        <IconButton title="刷新" onClick={() => setEntries(logStore.getAll())}>
          <RefreshCw className="h-4 w-4" />
        </IconButton>
        <IconButton title="清除日志" onClick={() => logStore.clear()}>
          <Trash2 className="h-4 w-4" />
        </IconButton>
      </LogPanelHeader>
      {exportNote && (
        <div
          data-testid="app-log-export-note"
          role={exportNote.ok ? "status" : "alert"}
          className={`break-all border-t border-white/5 px-4 py-2 text-xs ${
            exportNote.ok ? "text-emerald-400" : "text-red-400"
          }`}
        >
          {exportNote.text}
        </div>
      )}
      {expanded && (
        <div
          ref={boxRef}
          data-testid="app-log-box"
          className="h-80 overflow-y-auto border-t border-white/5 bg-gray-950/60 px-2 py-2 font-mono text-xs leading-relaxed"
        >
          {filtered.length === 0 ? (
            <div className="flex h-full items-center justify-center text-gray-500">暂无日志</div>
          ) : (
            filtered.map((entry) => (
              <div
                key={entry.id}
                data-testid="app-log-row"
                className="mb-0.5 rounded px-2 py-1"
                style={{ backgroundColor: LEVEL_ROW_TINTS[entry.level] }}
              >
                <div className="flex items-start gap-2">
                  <span className="shrink-0 text-gray-500">{clockTextMs(entry.timestamp)}</span>
                  <span
                    className="shrink-0 rounded px-1 text-[10px] font-bold leading-4 ring-1 ring-current/30"
                    style={{ color: LEVEL_TEXT_COLORS[entry.level] }}
                  >
                    {entry.level.toUpperCase()}
                  </span>
                  <span className="shrink-0 font-semibold" style={{ color: moduleColor(entry.module) }}>
                    [{entry.module}]
                  </span>
                  <span className="min-w-0 break-all text-gray-200">{entry.message}</span>
                </div>
                {entry.args.length > 0 && (
                  <div className="ml-6 mt-1 whitespace-pre-wrap break-all border-l border-gray-700 pl-3 text-gray-400">
                    {argsText(entry.args)}
                  </div>
                )}
              </div>
            ))
          )}
        </div>
      )}
    </section>
  );
}
