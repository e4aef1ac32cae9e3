// A stand-in for the shell's page API (window.__VANTREL__): records every call the page
// makes and lets a test answer through dispatch, as the core would.
import { COMMAND_NAMES } from "../../bindings/commands";

export interface Posted {
  kind: "invoke" | "listen" | "unlisten" | "window";
  id?: number;
  cmd?: string;
  args?: Record<string, unknown>;
  event?: string;
  op?: string;
}

type Handler = (m: Posted) => void;

const g = globalThis as unknown as { __VANTREL__?: unknown };

export const posted: Posted[] = [];
let handler: Handler = () => {};
let deferListen = false;
/** Makes listen resolve only after a timer, as a slow bridge would. */
export function setDeferListen(on: boolean) {
  deferListen = on;
}
let nextId = 1;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
const channels = new Map<number, { onmessage: (m: unknown) => void }>();
const listeners = new Map<number, { event: string; ch: number }>();

function request(m: Omit<Posted, "id">): Promise<unknown> {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    const record = { ...m, id } as Posted;
    posted.push(record);
    handler(record);
  });
}

export function installFakeNative(onPost: Handler = () => {}) {
  handler = onPost;
  posted.length = 0;
  class Channel {
    id = nextId++;
    onmessage: (m: unknown) => void;
    constructor(onmessage?: (m: unknown) => void) {
      this.onmessage = onmessage ?? (() => {});
      channels.set(this.id, this);
    }
    toJSON() {
      return { __channel: this.id };
    }
  }
  g.__VANTREL__ = {
    invoke: (cmd: string, args: Record<string, unknown> = {}) =>
      request({ kind: "invoke", cmd, args: JSON.parse(JSON.stringify(args)) }),
    Channel,
    listen: (event: string, h: (e: unknown) => void) => {
      const ch = new Channel(h);
      const id = nextId++;
      listeners.set(id, { event, ch: ch.id });
      posted.push({ kind: "listen", event });
      const unlisten = () => {
        listeners.delete(id);
        channels.delete(ch.id);
        posted.push({ kind: "unlisten", event });
      };
      return deferListen ? new Promise((r) => setTimeout(() => r(unlisten), 5)) : Promise.resolve(unlisten);
    },
    window: Object.fromEntries(
      ["minimize", "toggleMaximize", "isMaximized", "startDragging"].map((op) => [op, () => request({ kind: "window", op })]),
    ),
    RESIZE_EVENT: "window:resize",
  };
}

export function removeFakeNative() {
  delete g.__VANTREL__;
}

/** What the core sends: resolve / reject a call, a channel message or a broadcast event. */
export function dispatch(m: { kind: string; id?: number; value?: unknown; error?: unknown; channel?: number; message?: unknown; event?: string; payload?: unknown }) {
  if (m.kind === "resolve" || m.kind === "reject") {
    const p = pending.get(m.id!);
    if (!p) return;
    pending.delete(m.id!);
    if (m.kind === "resolve") p.resolve(m.value ?? null);
    else p.reject(m.error);
  } else if (m.kind === "channel") {
    channels.get(m.channel!)?.onmessage(m.message);
  } else if (m.kind === "event") {
    for (const [id, l] of listeners) {
      if (l.event === m.event) channels.get(l.ch)?.onmessage({ event: m.event, id, payload: m.payload ?? null });
    }
  }
}

/**
 * Answers every invoke and window call from the table: a value or an error. The table may name
 * only commands of the real core (bindings/commands.ts) and window controls ("window:op"); a
 * test of a command the core does not have yet answers through installFakeNative itself.
 */
export function fakeCore(
  table: Record<string, (args: Record<string, unknown>) => { value?: unknown; error?: unknown }>,
) {
  const unknown = Object.keys(table).filter(
    (name) => !name.startsWith("window:") && !(COMMAND_NAMES as readonly string[]).includes(name),
  );
  if (unknown.length) throw new Error(`the real core has no command ${unknown.join(", ")}`);
  installFakeNative((m) => {
    if (m.kind !== "invoke" && m.kind !== "window") return;
    const name = m.kind === "invoke" ? m.cmd! : `window:${m.op}`;
    const entry = table[name];
    queueMicrotask(() => {
      if (!entry) {
        dispatch({ kind: "reject", id: m.id, error: `command ${name} not found` });
        return;
      }
      const r = entry(m.args ?? {});
      if ("error" in r) dispatch({ kind: "reject", id: m.id, error: r.error });
      else dispatch({ kind: "resolve", id: m.id, value: r.value ?? null });
    });
  });
}

export function channelOf(arg: unknown): number {
  return (arg as { __channel: number }).__channel;
}

export function sendOnChannel(channel: number, message: unknown) {
  dispatch({ kind: "channel", channel, message });
}
