import { invoke, transformCallback, unregisterCallback } from "./core";

/** What the shell hands a listener: the event's name, its listener id and its payload. */
export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

/**
 * Subscribes to a shell event from any source. Resolves once the shell has registered the
 * listener, with a function that removes it again.
 */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const callbackId = transformCallback<ShellEvent<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Any" },
      handler: callbackId,
    });
  } catch (error) {
    unregisterCallback(callbackId);
    throw error;
  }

  let done = false;
  return () => {
    if (done) return;
    done = true;
    unregisterCallback(callbackId);
    // The page-side callback is already gone; a failed unlisten only leaves a dead id behind.
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

/** Sends an event to every listener, in the page and in the shell. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload });
}
