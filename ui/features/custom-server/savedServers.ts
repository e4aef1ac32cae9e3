// The few custom servers the page remembers, newest first, in its local storage. Only host, port
// and label are ever kept there; anything unreadable reads as an empty list.
export interface SavedServer {
  host: string;
  port: string;
  label: string;
}

export const SAVED_KEY = "vantrel.customServers";
export const MAX_SAVED = 5;

type Store = Pick<Storage, "getItem" | "setItem">;

function storage(): Store | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // storage blocked
  }
}

function isSaved(v: unknown): v is SavedServer {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return typeof r.host === "string" && typeof r.port === "string" && typeof r.label === "string";
}

const only = (s: SavedServer): SavedServer => ({ host: s.host, port: s.port, label: s.label });

export function loadSaved(store: Store | null = storage()): SavedServer[] {
  try {
    const text = store?.getItem(SAVED_KEY) ?? null;
    const parsed: unknown = text === null ? [] : JSON.parse(text);
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(isSaved).slice(0, MAX_SAVED).map(only);
  } catch {
    return [];
  }
}

export function remember(server: SavedServer, store: Store | null = storage()): void {
  const list = [only(server), ...loadSaved(store).filter((s) => s.host !== server.host || s.port !== server.port)];
  try {
    store?.setItem(SAVED_KEY, JSON.stringify(list.slice(0, MAX_SAVED)));
  } catch {
    // a full or blocked storage only means the server is not offered next time
  }
}
