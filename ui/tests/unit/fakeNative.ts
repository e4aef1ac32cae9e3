// A stand-in for the native side of the bridge: records what the page posts and lets a
// test answer through the same dispatch function the core uses.
export interface Posted {
  kind: string;
  id?: number;
  cmd?: string;
  args?: Record<string, unknown>;
  event?: string;
  op?: string;
}

type Handler = (m: Posted) => void;

const g = globalThis as unknown as {
  webkit?: unknown;
  __vantrel?: { dispatch: (m: unknown) => void };
};

export const posted: Posted[] = [];
let handler: Handler = () => {};

export function installFakeNative(onPost: Handler = () => {}) {
  handler = onPost;
  posted.length = 0;
  g.webkit = {
    messageHandlers: {
      vantrel: {
        postMessage(text: string) {
          const m = JSON.parse(text) as Posted;
          posted.push(m);
          handler(m);
        },
      },
    },
  };
}

export function removeFakeNative() {
  delete g.webkit;
}

export function dispatch(m: unknown) {
  g.__vantrel!.dispatch(m);
}

/** Answers every invoke with the given table: a function of the args, or a value. */
export function fakeCore(
  table: Record<string, (args: Record<string, unknown>) => { value?: unknown; error?: unknown }>,
) {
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
