// The one module through which the pages reach the native side.
//
// Page -> native: window.webkit.messageHandlers.velmo.postMessage({cmd, args}) answers a
// Promise of {ok: true, data} or {ok: false, error}.
// Native -> page: the native side evaluates window.__velmo_event(name, payload); interest in
// an event is declared with "plugin:event|listen" {event} and "plugin:event|unlisten" {event}.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

export interface BridgeReply {
  ok: boolean;
  data?: unknown;
  error?: unknown;
}

export interface VelmoPlatform {
  os: string;
  arch: string;
  label: string;
}

export interface VelmoEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: VelmoEvent<T>) => void;
export type UnlistenFn = () => void;

interface MessageHandler {
  postMessage(message: { cmd: string; args: unknown }): Promise<BridgeReply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { velmo?: MessageHandler } };
    __velmo_event?: (name: string, payload: unknown) => void;
    __VELMO_PLATFORM__?: VelmoPlatform;
  }
}

function handler(): MessageHandler {
  const h = typeof window !== "undefined" ? window.webkit?.messageHandlers?.velmo : undefined;
  if (!h) throw new Error("IPC bridge is not available");
  return h;
}

/**
 * Sends one command. Resolves with the command's answer, rejects with the error value the
 * native side sent. Exceptions of the page (an argument that cannot be written as JSON, no
 * bridge) are thrown as Error objects, so callers can tell them from command errors.
 */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  // A JSON round trip drops undefined keys and throws on values JSON cannot carry.
  const plain = JSON.parse(JSON.stringify(args ?? {})) as unknown;
  const reply = await handler().postMessage({ cmd, args: plain });
  if (reply && typeof reply === "object" && reply.ok === true) return reply.data as T;
  if (reply && typeof reply === "object" && "error" in reply) throw reply.error;
  throw "Invalid reply from the native side";
}

type Entry = { id: number; fn: EventHandler<never> };
const handlers = new Map<string, Entry[]>();
const declared = new Map<string, Promise<void>>();
// Events of a held name that came while the page had no listener of its own for them.
const held = new Map<string, unknown[]>();
let nextId = 1;

function deliver(fn: EventHandler<never>, name: string, id: number, payload: unknown): void {
  try {
    (fn as EventHandler)({ event: name, id, payload });
  } catch (e) {
    console.error(`Event handler for "${name}" failed:`, e);
  }
}

function dispatch(name: string, payload: unknown): void {
  const list = handlers.get(name);
  const keep = held.get(name);
  if (keep && (list?.length ?? 0) === 0) {
    keep.push(payload);
    return;
  }
  if (!list) return;
  for (const { id, fn } of [...list]) deliver(fn, name, id, payload);
}

function installReceiver(): void {
  if (typeof window !== "undefined") window.__velmo_event = dispatch;
}
installReceiver();

/**
 * Subscribes to an event. The promise resolves, with the function that ends the
 * subscription, once the native side knows of the interest; events that arrive before that
 * may already be delivered.
 */
export async function listen<T = unknown>(name: string, fn: EventHandler<T>): Promise<UnlistenFn> {
  installReceiver();
  const id = nextId++;
  const entry: Entry = { id, fn: fn as EventHandler<never> };
  const list = handlers.get(name) ?? [];
  list.push(entry);
  handlers.set(name, list);

  const waiting = held.get(name);
  if (waiting && waiting.length > 0) {
    // What came before this listener goes to it, in order, before anything that comes later.
    const early = waiting.splice(0);
    void Promise.resolve().then(() => {
      for (const payload of early) deliver(entry.fn, name, id, payload);
    });
  }

  const ready = declare(name);
  try {
    await ready;
  } catch (e) {
    remove(name, id);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    remove(name, id);
  };
}

function declare(name: string): Promise<void> {
  let ready = declared.get(name);
  if (!ready) {
    ready = invoke<void>("plugin:event|listen", { event: name }).then(() => undefined);
    declared.set(name, ready);
    ready.catch(() => declared.delete(name));
  }
  return ready;
}

/**
 * Keeps the events of these names that arrive while the page has no listener for them, and
 * hands them, in order, to the next listener of each name: a page that builds its views later
 * loses none of what was sent to it before.
 */
export function holdEvents(names: readonly string[]): Promise<void> {
  for (const name of names) if (!held.has(name)) held.set(name, []);
  return Promise.all(names.map((name) => declare(name))).then(() => undefined);
}

function remove(name: string, id: number): void {
  const list = handlers.get(name);
  if (!list) return;
  const rest = list.filter((e) => e.id !== id);
  if (rest.length > 0) {
    handlers.set(name, rest);
    return;
  }
  handlers.delete(name);
  // A held name keeps its interest: what comes next is kept for the next listener.
  if (declared.has(name) && !held.has(name)) {
    declared.delete(name);
    invoke("plugin:event|unlisten", { event: name }).catch((e) =>
      console.warn(`Failed to unlisten "${name}":`, e),
    );
  }
}

/** The platform record the native side injects before any page script runs. */
export function getPlatform(): VelmoPlatform {
  return (
    (typeof window !== "undefined" ? window.__VELMO_PLATFORM__ : undefined) ?? {
      os: "unknown",
      arch: "unknown",
      label: "unknown",
    }
  );
}

/** Test hook: forgets every subscription of this page. */
export function resetBridgeForTests(): void {
  handlers.clear();
  declared.clear();
  held.clear();
  nextId = 1;
  installReceiver();
}
