// A stand-in for the native end of the bridge: records every message, answers from handlers
// the test sets, and sends events the way the native side does.
import type { BridgeReply } from "../lib/bridge";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** A handler returns the data, or throws to answer {ok: false, error}. */
export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeNative {
  calls: Call[] = [];
  private handlers = new Map<string, Handler>();

  constructor() {
    this.reset();
  }

  reset(): void {
    this.calls = [];
    this.handlers.clear();
    this.on("plugin:event|listen", () => null);
    this.on("plugin:event|unlisten", () => null);
    this.on("plugin:os|locale", () => {
      throw "Command plugin:os|locale not allowed";
    });
  }

  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Answers `cmd` with `data` every time. */
  answer(cmd: string, data: unknown): this {
    return this.on(cmd, () => data);
  }

  /** Answers `cmd` with the error text every time. */
  refuse(cmd: string, error: string): this {
    return this.on(cmd, () => {
      throw error;
    });
  }

  install(): void {
    window.webkit = {
      messageHandlers: {
        velmo: {
          postMessage: async ({ cmd, args }): Promise<BridgeReply> => {
            const call = { cmd, args: args as Record<string, unknown> };
            this.calls.push(call);
            const h = this.handlers.get(cmd);
            if (!h) return { ok: false, error: `Command ${cmd} not found` };
            try {
              return { ok: true, data: await h(call.args) };
            } catch (error) {
              return { ok: false, error };
            }
          },
        },
      },
    };
  }

  emit(name: string, payload?: unknown): void {
    window.__velmo_event?.(name, payload ?? null);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  listened(): string[] {
    return this.callsOf("plugin:event|listen").map((c) => c.args.event as string);
  }
}

export const fake = new FakeNative();

/** A promise with its resolve and reject exposed. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}
