// Per-module console loggers and the page's in-memory log store (shown by the advanced page).

export type LogLevel = "debug" | "info" | "warn" | "error";

export interface LogEntry {
  id: number;
  timestamp: Date;
  level: LogLevel;
  module: string;
  message: string;
  args: unknown[];
}

const LEVEL_RANK: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };

const LEVEL_STYLES: Record<LogLevel, string> = {
  debug: "color: #888; font-weight: normal",
  info: "color: #4ade80; font-weight: normal",
  warn: "color: #facc15; font-weight: bold",
  error: "color: #f87171; font-weight: bold",
};

/** Console colour of each module name. */
export const MODULE_COLORS: Record<string, string> = {
  App: "#a78bfa",
  Service: "#60a5fa",
  Config: "#34d399",
  AI: "#f472b6",
  Channel: "#fb923c",
  Setup: "#22d3ee",
  Dashboard: "#a3e635",
  Testing: "#e879f9",
  API: "#fbbf24",
};
const DEFAULT_MODULE_COLOR = "#94a3b8";

export const LOG_LEVEL_KEY = "LOG_LEVEL";

type Listener = () => void;

class LogStore {
  logs: LogEntry[] = [];
  maxLogs = 500;
  private nextId = 1;
  listeners = new Set<Listener>();

  add(entry: Omit<LogEntry, "id">): void {
    this.logs.push({ ...entry, id: this.nextId++ });
    if (this.logs.length > this.maxLogs) {
      this.logs = this.logs.slice(-this.maxLogs);
    }
    this.notify();
  }

  getAll(): LogEntry[] {
    return [...this.logs];
  }

  /** Empties the list; ids keep counting so a viewer never sees one twice. */
  clear(): void {
    this.logs = [];
    this.notify();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private notify(): void {
    this.listeners.forEach((listener) => listener());
  }
}

export type { LogStore };

export const logStore = new LogStore();

function isLogLevel(value: unknown): value is LogLevel {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(LEVEL_RANK, value);
}

/** The threshold, read on every line so a change applies at once. */
function currentThreshold(): LogLevel {
  try {
    const stored = globalThis.localStorage?.getItem(LOG_LEVEL_KEY);
    return isLogLevel(stored) ? stored : "debug";
  } catch {
    return "debug";
  }
}

// One formatter for every line: toLocaleTimeString builds a new one per call, the costliest part
// of a log line (the status polls write four lines every 3 seconds). Its text changes only with
// the whole second, so lines written within one second (a call and its answer) format it once.
let clock: Intl.DateTimeFormat | null = null;
let clockSecond = Number.NaN;
let clockText = "";

function timeText(now: Date): string {
  clock ??= new Intl.DateTimeFormat("zh-CN", {
    hour12: false,
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
  });
  const second = Math.floor(now.getTime() / 1000);
  if (second !== clockSecond) {
    clockText = clock.format(now);
    clockSecond = second;
  }
  return `${clockText}.${String(now.getMilliseconds()).padStart(3, "0")}`;
}

export class Logger {
  constructor(readonly module: string) {}

  private write(level: LogLevel, message: string, args: unknown[]): void {
    if (LEVEL_RANK[level] < LEVEL_RANK[currentThreshold()]) return;

    const now = new Date();
    const color = MODULE_COLORS[this.module] ?? DEFAULT_MODULE_COLOR;
    const print =
      level === "error" ? console.error : level === "warn" ? console.warn : console.log;
    print(
      `%c${timeText(now)} %c[${this.module}]%c %c${message}`,
      "color: #666",
      `color: ${color}; font-weight: bold`,
      "",
      LEVEL_STYLES[level],
      ...args,
    );
    logStore.add({ timestamp: now, level, module: this.module, message, args });
  }

  debug(message: string, ...args: unknown[]): void {
    this.write("debug", message, args);
  }

  info(message: string, ...args: unknown[]): void {
    this.write("info", message, args);
  }

  warn(message: string, ...args: unknown[]): void {
    this.write("warn", message, args);
  }

  error(message: string, ...args: unknown[]): void {
    this.write("error", message, args);
  }

  apiCall(command: string, ...args: unknown[]): void {
    this.debug(`📡 调用 API: ${command}`, ...args);
  }

  apiResponse(command: string, result: unknown): void {
    this.debug(`✅ API 响应: ${command}`, result);
  }

  apiError(command: string, error: unknown): void {
    this.error(`❌ API 错误: ${command}`, error);
  }

  action(what: string, ...args: unknown[]): void {
    this.info(`👆 用户操作: ${what}`, ...args);
  }

  state(what: string, value: unknown): void {
    this.debug(`📊 状态变化: ${what}`, value);
  }
}

export function createLogger(module: string): Logger {
  return new Logger(module);
}

/** Stores the level as given (no check: an unknown name simply counts as debug). */
export function setLogLevel(level: string): void {
  localStorage.setItem(LOG_LEVEL_KEY, level);
  console.log(`%c日志级别已设置为: ${level}`, "color: #4ade80; font-weight: bold");
}

export const appLogger = createLogger("App");
export const aiLogger = createLogger("AI");
export const setupLogger = createLogger("Setup");
export const testingLogger = createLogger("Testing");
export const apiLogger = createLogger("API");

declare global {
  interface Window {
    logStore: LogStore;
    setLogLevel: (level: string) => void;
  }
}

if (typeof window !== "undefined") {
  window.setLogLevel = setLogLevel;
  window.logStore = logStore;
  console.log(
    '%c🐚 青鹭管家 日志已启用\n%c使用 setLogLevel("debug"|"info"|"warn"|"error") 设置日志级别',
    "color: #a78bfa; font-weight: bold; font-size: 14px",
    "color: #888; font-size: 12px",
  );
}
