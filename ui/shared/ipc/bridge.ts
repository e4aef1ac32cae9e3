/*
 * The page's one connection to the native side. Nothing else in the page touches it.
 *
 * Page -> core: window.webkit.messageHandlers.vantrel.postMessage(text), where text is the
 * JSON text of one of:
 *   {"kind":"invoke",   "id":N, "cmd":"start_run", "args":{...}}
 *        Call a named command. Every argument value that is a per-call channel is written
 *        as {"__channel":C}, C being the channel's number (chosen by the page, unique for
 *        the page's life). The core answers exactly once with resolve or reject for N.
 *   {"kind":"listen",   "event":"lifecycle:quit-requested"}
 *   {"kind":"unlisten", "event":"lifecycle:quit-requested"}
 *        Start / stop delivery of one broadcast event to this page. The page sends listen
 *        once per event name while it has at least one handler and unlisten when the
 *        last one goes; the core may also broadcast regardless.
 *   {"kind":"window",   "id":N, "op":"minimize" | "toggleMaximize" | "isMaximized" | "startDragging"}
 *        A control of the page's own window. Answered like invoke: resolve with null
 *        (isMaximized: with true or false) or reject with a text. "startDragging" is
 *        sent on a primary-button press in the title bar's drag area; the native side
 *        begins a window move from the pointer's current position.
 *
 * Core -> page: the native side evaluates window.__vantrel.dispatch(message), message
 * being one object (never text that the page evaluates):
 *   {"kind":"resolve", "id":N, "value":<JSON answer>}
 *   {"kind":"reject",  "id":N, "error":<{kind,message} or a plain text>}
 *   {"kind":"channel", "channel":C, "message":<one JSON value sent on channel C>}
 *   {"kind":"event",   "event":"sync:run-rekeyed", "payload":<JSON or null>}
 * Unknown ids, channels and events are ignored. Window resizes are seen page-side through
 * the DOM's resize event, so they need no message.
 */

export type ChannelHandler = (message: unknown) => void;

export interface Channel {
  readonly id: number;
  onmessage: ChannelHandler;
  toJSON(): { __channel: number };
}

export type WindowOp = "minimize" | "toggleMaximize" | "isMaximized" | "startDragging";

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };

interface NativeHandler {
  postMessage(text: string): void;
}

export const BRIDGE_UNAVAILABLE = "The window bridge is not available.";

const g = globalThis as unknown as {
  webkit?: { messageHandlers?: { vantrel?: NativeHandler } };
  __vantrel?: { dispatch: (message: unknown) => void };
};

let nextId = 1;
let nextChannel = 1;
const pending = new Map<number, Pending>();
const channels = new Map<number, Channel>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();

function post(message: object): void {
  const handler = g.webkit?.messageHandlers?.vantrel;
  if (!handler) throw new Error(BRIDGE_UNAVAILABLE);
  handler.postMessage(JSON.stringify(message));
}

function request(message: Record<string, unknown>): Promise<unknown> {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      post({ ...message, id });
    } catch (e) {
      pending.delete(id);
      reject(e);
    }
  });
}

function dispatch(message: unknown): void {
  if (typeof message !== "object" || message === null) return;
  const m = message as Record<string, unknown>;
  switch (m.kind) {
    case "resolve":
    case "reject": {
      const id = m.id as number;
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (m.kind === "resolve") p.resolve(m.value === undefined ? null : m.value);
      else p.reject(m.error);
      return;
    }
    case "channel": {
      const ch = channels.get(m.channel as number);
      if (ch) ch.onmessage(m.message);
      return;
    }
    case "event": {
      const set = listeners.get(m.event as string);
      if (!set) return;
      for (const h of [...set]) h(m.payload === undefined ? null : m.payload);
      return;
    }
  }
}

g.__vantrel = { dispatch };

/** Calls a named command; rejects with whatever the core rejects with. */
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  // Channels serialise themselves as {"__channel": id} through toJSON.
  return request({ kind: "invoke", cmd, args });
}

/** A new per-call channel; messages go to its onmessage until it is replaced. */
export function createChannel(handler: ChannelHandler = () => {}): Channel {
  const id = nextChannel++;
  const ch: Channel = {
    id,
    onmessage: handler,
    toJSON: () => ({ __channel: id }),
  };
  channels.set(id, ch);
  return ch;
}

/** Drops a channel; later messages on it are ignored. */
export function dropChannel(ch: Channel): void {
  ch.onmessage = () => {};
  channels.delete(ch.id);
}

/** Listens to a broadcast event; resolves with the function that removes the listener. */
export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  let set = listeners.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  set.add(handler);
  try {
    if (first) post({ kind: "listen", event });
  } catch (e) {
    set.delete(handler);
    if (set.size === 0) listeners.delete(event);
    return Promise.reject(e);
  }
  let removed = false;
  return Promise.resolve(() => {
    if (removed) return;
    removed = true;
    const s = listeners.get(event);
    if (!s) return;
    s.delete(handler);
    if (s.size === 0) {
      listeners.delete(event);
      try {
        post({ kind: "unlisten", event });
      } catch {
        // the bridge is gone; nothing left to tell
      }
    }
  });
}

/** A control of the page's own window. */
export function windowOp(op: WindowOp): Promise<unknown> {
  return request({ kind: "window", op });
}
