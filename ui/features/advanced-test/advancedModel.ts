// The Advanced Test form, drawn from the engine's option registry: which options show, how a
// value change keeps the form free of pairs the engine refuses, the words for the core's verdict,
// and the run request for the person's own server. Shared with the Custom Server screen.
import { OPTION_REGISTRY, type OptionGroup, type OptionSpecDto, type Os } from "../../bindings/options";
import type { OptionError, Server, TestMode, TestRequest } from "../../shared/records";
import { listsNoReverse, listsNoUdp } from "../../shared/servers/listedSupport";

/** Option id to text; blank and "false" mean not set. */
export type FormValues = Readonly<Record<string, string>>;
export type Registry = readonly OptionSpecDto[];

export const ADVANCED_DEFAULTS: FormValues = { bidir: "true" };
export const DEFAULT_PORT = 5201;

export const GROUP_TITLES: Record<OptionGroup, { title: string; blurb: string }> = {
  connection: { title: "Connection", blurb: "Where the test connects." },
  test: { title: "Test", blurb: "Protocol, direction and when it ends." },
  throughput: { title: "Throughput", blurb: "Streams, rate and buffers." },
  payload: { title: "Payload", blurb: "What is sent." },
  transport: { title: "Transport", blurb: "TCP, UDP and SCTP behaviour." },
  network: { title: "Network", blurb: "Addresses, ports and timeouts." },
  security: { title: "Security", blurb: "Sign-in to servers that require it." },
  output: { title: "Output", blurb: "How results are reported." },
};
export const OPEN_AT_FIRST: readonly OptionGroup[] = ["connection", "test", "throughput"];

export const OS_NAMES: Record<Os, string> = { windows: "Windows", macOs: "macOS", linux: "Linux", freeBsd: "FreeBSD" };
const ALL_OS: readonly Os[] = ["windows", "macOs", "linux", "freeBsd"];

export interface Choice {
  id: "protocol" | "direction" | "ip-version";
  label: string;
  none: string;
  members: readonly { id: string; label: string }[];
  help: string;
}

export const CHOICES: readonly Choice[] = [
  {
    id: "protocol",
    label: "Protocol",
    none: "TCP",
    members: [
      { id: "udp", label: "UDP" },
      { id: "sctp", label: "SCTP" },
    ],
    help: "TCP measures what the connection can carry. UDP sends at a set rate and measures jitter and loss.",
  },
  {
    id: "direction",
    label: "Direction",
    none: "Upload (this computer sends)",
    members: [
      { id: "reverse", label: "Download (the server sends)" },
      { id: "bidir", label: "Both directions at once" },
    ],
    help: "Which way the data goes. Both directions measures download and upload at the same time.",
  },
  {
    id: "ip-version",
    label: "IP version",
    none: "Either, as the address allows",
    members: [
      { id: "ipv4", label: "IPv4 only" },
      { id: "ipv6", label: "IPv6 only" },
    ],
    help: "Which kind of address to connect over.",
  },
];

export type LimitKind = "time" | "bytes" | "blocks";
export const LIMIT_KINDS: readonly { kind: LimitKind; label: string; unit: string }[] = [
  { kind: "time", label: "A length of time", unit: "Seconds. The default is 10." },
  { kind: "bytes", label: "An amount of data", unit: "Such as 500M or 2G." },
  { kind: "blocks", label: "A number of blocks", unit: "Such as 2000 or 50K." },
];
export const LIMIT_HELP = "Only one can be used: the test stops on a time, an amount of data or a number of blocks. ";

/** Sign-in to a server that requires it; public servers never do. */
export const AUTH_OPTIONS: readonly string[] = ["username", "password", "rsa-public-key-path", "use-pkcs1-padding"];

type Suggestion = readonly [value: string, label: string];
const streams = (n: number): Suggestion => [String(n), `${n} streams`];
const seconds = (n: number): Suggestion => [String(n), `${n} seconds`];
export const SUGGESTIONS: Readonly<Record<string, readonly Suggestion[]>> = {
  time: [["5", "5 seconds"], ["10", "10 seconds (the default)"], ["30", "30 seconds"], ["60", "1 minute"], ["300", "5 minutes"]],
  bytes: [["100M", "100 megabytes"], ["500M", "500 megabytes"], ["1G", "1 gigabyte"], ["2G", "2 gigabytes"], ["10G", "10 gigabytes"]],
  blocks: [["1000", "1,000 blocks"], ["10K", "10,000 blocks"], ["100K", "100,000 blocks"]],
  parallel: [["1", "1 stream"], ...[2, 4, 8, 16, 32].map(streams)],
  bitrate: [["0", "Unlimited"], ["10M", "10 Mbit/s"], ["100M", "100 Mbit/s"], ["500M", "500 Mbit/s"], ["1G", "1 Gbit/s"], ["10G", "10 Gbit/s"]],
  length: [["1460", "1460 bytes: one Ethernet frame, for UDP"], ["8K", "8 KB"], ["128K", "128 KB (the TCP default)"], ["1M", "1 MB"]],
  window: [["64K", "64 KB"], ["256K", "256 KB"], ["1M", "1 MB"], ["4M", "4 MB"], ["16M", "16 MB, for long fast paths"]],
  omit: [["1", "1 second"], seconds(2), seconds(5)],
  interval: [["0.5", "Every half second"], ["1", "Every second (the default)"], ["2", "Every 2 seconds"], ["5", "Every 5 seconds"]],
  mss: [["536", "536 bytes, the smallest IPv4 allows"], ["1220", "1220 bytes, safe over IPv6 tunnels"], ["1460", "1460 bytes, a standard Ethernet frame"]],
  congestion: ["cubic", "bbr", "reno", "htcp"].map((c): Suggestion => [c, c]),
  dscp: [["EF", "EF: voice"], ["AF41", "AF41: video"], ["AF21", "AF21: low-latency data"], ["CS1", "CS1: background"], ["0", "0: best effort"]],
  tos: [["0", "0: normal"], ["16", "16: low delay"], ["184", "184: expedited forwarding (EF)"]],
  "connect-timeout": [["1000", "1 second"], ["3000", "3 seconds"], ["10000", "10 seconds"]],
};

// Never sent among the options: the form's own target, the secret and the app-managed log path.
const NOT_OPTIONS = new Set(["host", "port", "password", "logfile"]);

export function isSet(value: string | undefined): boolean {
  const v = value?.trim() ?? "";
  return v !== "" && v !== "false";
}

export interface RegistryGroup {
  group: OptionGroup;
  title: string;
  blurb: string;
  options: OptionSpecDto[];
}

export function groupedRegistry(registry: Registry = OPTION_REGISTRY): RegistryGroup[] {
  const out: RegistryGroup[] = [];
  for (const spec of registry) {
    let g = out.find((x) => x.group === spec.group);
    if (!g) {
      g = { group: spec.group, ...GROUP_TITLES[spec.group], options: [] };
      out.push(g);
    }
    g.options.push(spec);
  }
  return out;
}

const osList = (platforms: readonly Os[]) => platforms.map((p) => OS_NAMES[p]).join(", ");

export function platformTag(spec: OptionSpecDto): string | null {
  if (ALL_OS.every((os) => spec.platforms.includes(os))) return null;
  return `${osList(spec.platforms)} only`;
}

export type Availability = { available: true } | { available: false; reason: string };

export function availability(spec: OptionSpecDto, os: Os | null): Availability {
  if (os === null || spec.platforms.includes(os)) return { available: true };
  return { available: false, reason: `Not available on ${OS_NAMES[os]}. It works on ${osList(spec.platforms)}.` };
}

export function labelOf(id: string, registry: Registry = OPTION_REGISTRY): string {
  return registry.find((s) => s.id === id)?.label ?? id;
}

function kindHint(spec: OptionSpecDto | undefined): string {
  if (!spec) return "a different value";
  const k = spec.kind;
  switch (k.type) {
    case "integer":
      return `a whole number between ${k.min} and ${k.max}`;
    case "decimal":
      return `a number between ${k.min} and ${k.max}`;
    case "size":
      return "a number with an optional K, M, G or T, such as 64K";
    case "rate":
      return "a rate such as 100M, optionally followed by /n for bursts";
    case "enum":
      return `one of ${k.values.join(", ")}`;
    case "switch":
      return "on or off";
    case "text":
    case "path":
      return "text without control characters";
  }
}

export interface ErrorCopy {
  /** Option ids to mark, the host as "host"; the words go on the first. */
  fields: string[];
  words: string;
}

export function optionErrorCopy(error: OptionError, registry: Registry = OPTION_REGISTRY, os: Os | null = null): ErrorCopy {
  const label = (id: string) => labelOf(id, registry);
  switch (error.kind) {
    case "invalidHost":
      return {
        fields: ["host"],
        words: "Enter the address of the server: a name or IP address, with no spaces, and not starting with a dash.",
      };
    case "conflict":
      return {
        fields: [error.a, error.b],
        words: `${label(error.a)} and ${label(error.b)} cannot be used together. Turn one of them off.`,
      };
    case "outOfRange": {
      const k = registry.find((s) => s.id === error.id)?.kind;
      const range = k && (k.type === "integer" || k.type === "decimal") ? ` between ${k.min} and ${k.max}` : "";
      return { fields: [error.id], words: `${label(error.id)} must be a number${range}.` };
    }
    case "unsupported": {
      const where = os === null ? "this computer" : OS_NAMES[os];
      return { fields: [error.id], words: `${label(error.id)} is not available on ${where}. Clear it to continue.` };
    }
    case "invalidValue": {
      const spec = registry.find((s) => s.id === error.id);
      return { fields: [error.id], words: `${label(error.id)} needs ${kindHint(spec)}.` };
    }
    case "unknownOption":
      return { fields: [error.id], words: `The option “${error.id}” is not one this app knows. Clear it to continue.` };
  }
}

/** The options sent to the core: trimmed, without unset ones and without the form's own fields. */
export function checkValues(values: FormValues): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [id, raw] of Object.entries(values)) {
    if (NOT_OPTIONS.has(id) || !isSet(raw)) continue;
    out[id] = raw.trim();
  }
  return out;
}

export function withOption(values: FormValues, id: string, value: string, registry: Registry = OPTION_REGISTRY): FormValues {
  const next: Record<string, string> = { ...values, [id]: value };
  if (isSet(value)) for (const other of registry.find((s) => s.id === id)?.conflicts ?? []) next[other] = "";
  return next;
}

export function choiceOf(choice: Choice, values: FormValues): string {
  return choice.members.find((m) => values[m.id] === "true")?.id ?? "";
}

export function withChoice(choice: Choice, values: FormValues, member: string): FormValues {
  const next: Record<string, string> = { ...values };
  for (const m of choice.members) next[m.id] = m.id === member ? "true" : "";
  return next;
}

export function limitOf(values: FormValues): { kind: LimitKind; amount: string } {
  const set = LIMIT_KINDS.find((l) => isSet(values[l.kind]));
  return set ? { kind: set.kind, amount: values[set.kind] } : { kind: "time", amount: "" };
}

export function withLimit(values: FormValues, kind: LimitKind, amount: string): FormValues {
  const next: Record<string, string> = { ...values };
  for (const l of LIMIT_KINDS) next[l.kind] = l.kind === kind ? amount : "";
  return next;
}

export function withoutAuth(values: FormValues): FormValues {
  return Object.fromEntries(Object.entries(values).filter(([id]) => !AUTH_OPTIONS.includes(id)));
}

export function visibleSpecs(registry: Registry, os: Os | null, isPublic: boolean): OptionSpecDto[] {
  return registry.filter((spec) => {
    if (!availability(spec, os).available) return false;
    if (!isPublic) return true;
    return spec.id !== "host" && spec.id !== "port" && !AUTH_OPTIONS.includes(spec.id);
  });
}

/** The port a typed text dials: its leading number when that is 1 to 65535, else the default. */
export function portOf(text: string): number {
  const m = /^\d+/.exec(text.trim());
  const n = m ? Number(m[0]) : NaN;
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : DEFAULT_PORT;
}

export function listedServerFor(servers: readonly Server[], host: string, portText: string): Server | null {
  const h = host.trim().toLowerCase();
  if (h === "") return null;
  const port = portOf(portText);
  return servers.find((s) => s.host.toLowerCase() === h && port >= s.port && port <= (s.portMax ?? s.port)) ?? null;
}

export type WarnedOption = "udp" | "reverse" | "bidir";
export interface Warning {
  option: WarnedOption;
  text: string;
}

export const LISTED_WARNINGS: Record<WarnedOption, { one: string; all: string }> = {
  udp: {
    one: "This server doesn't list UDP support, so the test may fail or show heavy loss.",
    all: "These servers don't list UDP support, so the test may fail or show heavy loss.",
  },
  reverse: {
    one: "This server doesn't list reverse mode (-R), so the test may fail.",
    all: "These servers don't list reverse mode (-R), so the test may fail.",
  },
  bidir: {
    one: "This server doesn't list reverse mode (-R), so the download half of a both-directions test may fail.",
    all: "These servers don't list reverse mode (-R), so the download half of a both-directions test may fail.",
  },
};

/** Whether a server's listing leaves out an option the values choose. */
export function lacks(server: Server, option: WarnedOption): boolean {
  return option === "udp" ? listsNoUdp(server) : listsNoReverse(server);
}

const WARNED: readonly WarnedOption[] = ["udp", "reverse", "bidir"];

export function listedWarnings(server: Server | null, values: FormValues): Warning[] {
  if (!server) return [];
  return WARNED.filter((o) => isSet(values[o]) && lacks(server, o)).map((o) => ({ option: o, text: LISTED_WARNINGS[o].one }));
}

export function customServer(host: string, portText: string, label?: string | null): Server {
  const h = host.trim();
  const port = portOf(portText);
  const l = label?.trim() ?? "";
  return {
    id: `${h}:${port}`,
    host: h,
    port,
    portMax: null,
    label: l === "" ? h : l,
    country: null,
    city: null,
    sponsor: null,
    lineRateMbps: null,
    listedOptions: null,
    listedSupport: null,
    provenance: "userSupplied",
  };
}

/** The password and the raw log path travel beside the options, never among them. */
export function secretsOf(values: FormValues): Pick<TestRequest, "password" | "rawLogPath"> {
  const password = values.password ?? "";
  const log = values.logfile?.trim() ?? "";
  return { password: password.trim() === "" ? null : password, rawLogPath: log === "" ? null : log };
}

export function toRequest(host: string, portText: string, values: FormValues, mode: TestMode, label?: string | null): TestRequest {
  return {
    mode,
    automatic: false,
    targets: [customServer(host, portText, label)],
    options: checkValues(values),
    ...secretsOf(values),
    quick: null,
  };
}
