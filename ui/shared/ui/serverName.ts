import { namesEngine } from "../brand";
import type { Server } from "../records";

function place(s: Server): string | null {
  return s.city && s.country ? `${s.city}, ${s.country}` : null;
}

export function shownHost(host: string): string {
  return namesEngine(host) ? "the test server" : host;
}

export function serverName(s: Server): string {
  const p = place(s);
  if (p) return p;
  if (s.label && !namesEngine(s.label)) return s.label;
  return shownHost(s.host);
}

export function serverHost(s: Server): string {
  if (!namesEngine(s.host)) return s.host;
  const p = place(s);
  return p ? `Test server in ${p}` : "Test server";
}

export function portLabel(s: Server): string {
  if (s.portMax != null && s.portMax > s.port) return `ports ${s.port}–${s.portMax}`;
  return `port ${s.port}`;
}

export function serverAddress(s: Server): string {
  const base = `${serverHost(s)}, ${portLabel(s)}`;
  return s.listedOptions ? `${base}, listed options ${s.listedOptions}` : base;
}
