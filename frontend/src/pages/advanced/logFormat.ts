// Colours and text forms shared by the two log views of the advanced page.

import {
  MODULE_COLORS as CONSOLE_MODULE_COLORS,
  type LogEntry,
  type LogLevel,
} from "../../lib/logger";

export const LEVEL_TEXT_COLORS: Record<LogLevel, string> = {
  debug: "#4b5563",
  info: "#4ade80",
  warn: "#facc15",
  error: "#f87171",
};

/** Row tints: the level's base colour at 10 % opacity. */
export const LEVEL_ROW_TINTS: Record<LogLevel, string> = {
  debug: "rgba(107, 114, 128, 0.1)",
  info: "rgba(34, 197, 94, 0.1)",
  warn: "rgba(234, 179, 8, 0.1)",
  error: "rgba(239, 68, 68, 0.1)",
};

/** The log views use the console colours, except a lighter violet for App. */
const MODULE_COLORS: Record<string, string> = { ...CONSOLE_MODULE_COLORS, App: "#c084fc" };

export function moduleColor(module: string): string {
  return Object.prototype.hasOwnProperty.call(MODULE_COLORS, module)
    ? MODULE_COLORS[module]
    : "#4b5563";
}

/** Gateway log lines: the first level word found (in one of its three spellings) decides. */
export function serviceLineColor(line: string): string {
  const has = (...words: string[]) => words.some((w) => line.includes(w));
  if (has("error", "Error", "ERROR")) return "#f87171";
  if (has("warn", "Warn", "WARN")) return "#facc15";
  if (has("info", "Info", "INFO")) return "#4ade80";
  return "#4b5563";
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local time "HH:MM:SS" in 24-hour form. */
export function clockText(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** Local time "HH:MM:SS.mmm", as the console lines show it. */
export function clockTextMs(date: Date): string {
  return `${clockText(date)}.${String(date.getMilliseconds()).padStart(3, "0")}`;
}

function valueText(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (typeof value === "object" && value !== null) {
    const json = JSON.stringify(value, null, 2);
    if (json === undefined) throw new Error("not serialisable");
    return json;
  }
  return String(value);
}

/** The extra values of an entry as one text, or "[无法序列化]" when one cannot be written. */
export function argsText(args: unknown[]): string {
  try {
    return args.map(valueText).join(" ");
  } catch {
    return "[无法序列化]";
  }
}

/** One line of the exported log file. */
export function exportLine(entry: LogEntry): string {
  let line = `[${clockText(entry.timestamp)}] [${entry.level.toUpperCase()}] [${entry.module}] ${entry.message}`;
  if (entry.args.length > 0) {
    let json: string;
    try {
      // An error has no enumerable members and would be written as {}: write its message.
      json =
        JSON.stringify(entry.args, (_key, value: unknown) =>
          value instanceof Error ? `${value.name}: ${value.message}` : value,
        ) ?? "[无法序列化]";
    } catch {
      json = "[无法序列化]";
    }
    line += ` ${json}`;
  }
  return line;
}

/** "veltrane-helper-logs-YYYY-MM-DD.txt" with the current UTC date. */
export function exportFileName(now: Date): string {
  return `veltrane-helper-logs-${now.toISOString().slice(0, 10)}.txt`;
}
