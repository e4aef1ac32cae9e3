/*
 * The page's one connection to the native side; nothing else in the page touches it.
 *
 * The window shell (shell/src/bridge.js) puts `window.__VANTREL__` into the page before any
 * page script runs:
 *   invoke(cmd, args?)        -> Promise: the command's answer, or a rejection with a
 *                                {kind, message} object or the shell's plain text
 *   new Channel(onmessage?)   a per-call channel, passed inside args (it writes itself as
 *                                {"__channel": id}); the core calls onmessage(value) per message
 *   listen(event, handler)    -> Promise<unlisten()>; handler({event, id, payload})
 *   window.minimize / toggleMaximize / isMaximized / startDragging() -> Promise
 *   RESIZE_EVENT              the event name the shell sends on every resize of the window
 * An element with the attribute data-vantrel-drag-region moves the window when pressed and
 * maximizes or restores it on a double-click; the shell's script handles that itself.
 */

export type ChannelHandler = (message: unknown) => void;

export interface Channel {
  readonly id: number;
  onmessage: ChannelHandler;
  toJSON(): { __channel: number };
}

export type WindowOp = "minimize" | "toggleMaximize" | "isMaximized" | "startDragging";

interface ShellEvent {
  event: string;
  id: number;
  payload: unknown;
}

interface ShellApi {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  Channel: new (onmessage?: ChannelHandler) => Channel;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => unknown>;
  window: Record<WindowOp, () => Promise<unknown>>;
  RESIZE_EVENT: string;
}

export const BRIDGE_UNAVAILABLE = "The window bridge is not available.";

/** The attribute that makes an element the window's drag area. */
export const DRAG_REGION_ATTRIBUTE = "data-vantrel-drag-region";

function shell(): ShellApi {
  const api = (globalThis as unknown as { __VANTREL__?: ShellApi }).__VANTREL__;
  if (!api) throw new Error(BRIDGE_UNAVAILABLE);
  return api;
}

function attempt<T>(f: () => Promise<T>): Promise<T> {
  try {
    return f();
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Calls a named command; rejects with whatever the core or the shell rejects with. */
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return attempt(() => shell().invoke(cmd, args));
}

/** A new per-call channel; messages go to its onmessage. */
export function createChannel(handler: ChannelHandler = () => {}): Channel {
  const api = (globalThis as unknown as { __VANTREL__?: ShellApi }).__VANTREL__;
  if (api) return new api.Channel(handler);
  // No shell: a channel nothing will write to; the call it goes with fails on its own.
  return { id: 0, onmessage: handler, toJSON: () => ({ __channel: 0 }) };
}

/** Stops delivery on a channel; later messages are dropped. */
export function dropChannel(ch: Channel): void {
  ch.onmessage = () => {};
}

/** Listens to a broadcast event; resolves with the function that removes the listener. */
export function listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  return attempt(() => shell().listen(event, (e) => handler(e?.payload ?? null))).then((unlisten) => {
    let done = false;
    return () => {
      if (done) return;
      done = true;
      Promise.resolve()
        .then(() => unlisten())
        .catch(() => {});
    };
  });
}

/** A control of the page's own window. */
export function windowOp(op: WindowOp): Promise<unknown> {
  return attempt(() => shell().window[op]());
}

/** Listens to the shell's resize event of the window. */
export function listenResize(handler: () => void): Promise<() => void> {
  return attempt(() => Promise.resolve(shell().RESIZE_EVENT)).then((event) => listen(event, () => handler()));
}
