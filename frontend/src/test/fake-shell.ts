// A stand-in for the desktop shell's page globals: records every invoke, keeps the registered
// callbacks and event listeners, and fires events the way the shell does.

import type { InvokeArgs, ShellInternals } from "../lib/shell/core";

type Responder = (args: InvokeArgs) => unknown;

export interface RecordedCall {
  cmd: string;
  args: InvokeArgs;
}

export class FakeShell {
  calls: RecordedCall[] = [];
  callbacks = new Map<number, (data: unknown) => void>();
  unregistered: number[] = [];
  listeners = new Map<number, { event: string; handler: number }>();

  private responders = new Map<string, Responder>();
  private held = new Map<string, Array<() => void>>();
  private nextCallbackId = 1;
  private nextEventId = 100;

  constructor() {
    this.respond("plugin:app|version", () => "2.6.1");
    this.respond("plugin:shell|open", () => null);
    this.respond("plugin:event|listen", (args) => {
      const id = this.nextEventId++;
      this.listeners.set(id, { event: args.event as string, handler: args.handler as number });
      return id;
    });
    this.respond("plugin:event|unlisten", (args) => {
      this.listeners.delete(args.eventId as number);
      return null;
    });
  }

  /** Answers `cmd` with what `fn` returns; a thrown value becomes the rejection. */
  respond(cmd: string, fn: Responder): this {
    this.responders.set(cmd, fn);
    return this;
  }

  /** Holds the next calls of `cmd` until `release()` lets them answer. */
  hold(cmd: string): { release: () => void } {
    const queue: Array<() => void> = [];
    this.held.set(cmd, queue);
    return {
      release: () => {
        this.held.delete(cmd);
        queue.splice(0).forEach((go) => go());
      },
    };
  }

  callsOf(cmd: string): InvokeArgs[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Delivers an event to every listener of that name, as the shell does. */
  emit(event: string, payload: unknown): void {
    for (const [id, l] of this.listeners) {
      if (l.event !== event) continue;
      this.callbacks.get(l.handler)?.({ event, id, payload });
    }
  }

  install(): void {
    const internals: ShellInternals = {
      invoke: (cmd, args = {}) => {
        this.calls.push({ cmd, args });
        const answer = () =>
          new Promise<unknown>((resolve, reject) => {
            const fn = this.responders.get(cmd);
            if (!fn) return reject(`Command ${cmd} not found`);
            try {
              resolve(fn(args));
            } catch (error) {
              reject(error);
            }
          });
        const queue = this.held.get(cmd);
        if (!queue) return answer();
        return new Promise((resolve, reject) => {
          queue.push(() => answer().then(resolve, reject));
        });
      },
      transformCallback: (callback, once = false) => {
        const id = this.nextCallbackId++;
        this.callbacks.set(id, (data) => {
          if (once) this.callbacks.delete(id);
          callback(data);
        });
        return id;
      },
      unregisterCallback: (id) => {
        this.unregistered.push(id);
        this.callbacks.delete(id);
      },
      runCallback: (id, data) => this.callbacks.get(id)?.(data),
      metadata: { currentWindow: { label: "main" } },
    };
    window.__VELTRANE_INTERNALS__ = internals;
  }

  uninstall(): void {
    delete window.__VELTRANE_INTERNALS__;
  }
}

export function installFakeShell(): FakeShell {
  const shell = new FakeShell();
  shell.install();
  return shell;
}
