// Page side of the desktop shell's bridge. The shell injects `window.__VELTRANE_INTERNALS__`
// before any page script runs; everything here goes through that one object so the front end
// never depends on the global `window.__VELTRANE__` interface.

export type InvokeArgs = Record<string, unknown>;

export interface ShellInternals {
  /** Resolves with the command's JSON value, rejects with the bare error text. */
  invoke(cmd: string, args?: InvokeArgs): Promise<unknown>;
  /** Registers a callback the shell may later run through `runCallback(id, data)`. */
  transformCallback(callback: (data: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  runCallback(id: number, data: unknown): void;
  metadata: { currentWindow: { label: string } };
}

declare global {
  interface Window {
    __VELTRANE_INTERNALS__?: ShellInternals;
  }
}

const MISSING_SHELL = "desktop shell bridge is not available in this page";

function internals(): ShellInternals {
  const shell = typeof window !== "undefined" ? window.__VELTRANE_INTERNALS__ : undefined;
  if (!shell) throw new Error(MISSING_SHELL);
  return shell;
}

/** True when the page runs inside the desktop shell. */
export function isShellPresent(): boolean {
  return typeof window !== "undefined" && "__VELTRANE_INTERNALS__" in window;
}

/**
 * Calls a command of the shell (an application command or a `plugin:name|command`).
 * Always asynchronous: outside the shell the promise rejects instead of throwing.
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return (await internals().invoke(cmd, args)) as T;
}

export function transformCallback<T = unknown>(callback: (data: T) => void, once = false): number {
  return internals().transformCallback(callback as (data: unknown) => void, once);
}

export function unregisterCallback(id: number): void {
  internals().unregisterCallback(id);
}
