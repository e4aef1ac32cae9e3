// Generated from the record declarations of vantrel-protocol by records_bindgen.
// Do not edit: build the `bindings` target instead.

export type RunState = "queued" | "connecting" | "running" | "reversing" | "finalising" | "completed" | "failed" | "cancelled" | "interrupted";

export type LegKind = "latency" | "tcpDownload" | "tcpUpload" | "udpStability" | "custom";

export type Leg = "upload" | "download";

export type SkipReason = "notListedByServer" | "notChosen";

export interface SkippedLeg {
  kind: LegKind;
  reason: SkipReason;
}

export type Verdict = "good" | "fair" | "needsAttention";

export interface Run {
  id: string;
  startedAt: string;
  finishedAt: string | null;
  state: RunState;
  config: TestConfig;
  server: Server;
  commandLine: string[];
  samples: IntervalSample[];
  metrics: RunMetrics | null;
  verdict: Verdict | null;
  failure: RunFailure | null;
  log: string[];
  skippedLegs: SkippedLeg[];
  route?: Route;
  failedLeg?: LegKind;
}

export type RunFailure =
  | { dnsFailed: { host: string } }
  | { connectionRefused: { host: string; port: number } }
  | { timeout: { host: string; waited_seconds: number } }
  | { unreachable: { host: string; port: number; reason: string } }
  | "serverBusy"
  | { allServersBusy: { location: string; locations: number } }
  | { noServerAnswered: { location: string; locations: number } }
  | "durationTooLong"
  | { noServerAllowsDuration: { location: string; locations: number } }
  | { engineExit: { code: number; stderr: string } }
  | { engineKilled: { signal: string | null } }
  | { engineUnavailable: { guidance: string } }
  | "noUsableOutput";

export type TestMode = "simple" | "advanced" | "custom";

export type Protocol = "tcp" | "udp";

export type Direction = "download" | "upload" | "bidirectional";

export type Target =
  | { known: { server_id: string } }
  | { address: { host: string; port: number } };

export type RunLimit =
  | { seconds: number }
  | { bytes: number }
  | { blocks: number };

export interface TestConfig {
  mode: TestMode;
  target: Target;
  protocol: Protocol;
  direction: Direction;
  limit: RunLimit;
  streams: number;
  omitSeconds: number;
  intervalSeconds: number;
  windowKb: number | null;
  mssBytes: number | null;
  bitrateMbps: number | null;
  congestion: string | null;
  bindAddress: string | null;
  dataLimitMb?: number;
}

export type QuickProtocol = "tcp" | "udp" | "both";

export interface QuickSettings {
  durationSeconds: number;
  protocol?: QuickProtocol | null;
  dataLimitMb?: number | null;
  speedLimitMbps?: number | null;
}

export interface TestRequest {
  mode: TestMode;
  automatic: boolean;
  targets: Server[];
  options: Record<string, string>;
  password?: string | null;
  rawLogPath?: string | null;
  quick?: QuickSettings | null;
}

export interface StreamPoint {
  id: number;
  bitsPerSecond: number;
  retransmits: number | null;
  rttUs: number | null;
  sndCwnd: number | null;
}

export interface IntervalSample {
  startSeconds: number;
  endSeconds: number;
  bitsPerSecond: number;
  bytes: number;
  retransmits: number | null;
  sndCwnd: number | null;
  rttUs: number | null;
  jitterMs: number | null;
  lostPercent: number | null;
  leg: Leg;
  legKind: LegKind | null;
  omitted: boolean;
  streams?: StreamPoint[];
}

export interface DirectionTotals {
  senderMbps: number | null;
  receiverMbps: number | null;
}

export interface CpuUse {
  hostPercent: number;
  remotePercent: number;
}

export interface UdpTotals {
  leg: Leg | null;
  jitterMs: number | null;
  lostPercent: number | null;
  lostPackets: number;
  packets: number;
  outOfOrder: number | null;
}

export interface RttTotals {
  meanMs: number;
  minMs: number | null;
  maxMs: number | null;
}

export interface StreamTotals {
  id: number;
  leg: Leg;
  sentMbps: number | null;
  receivedMbps: number | null;
  retransmits: number | null;
  jitterMs: number | null;
  lostPercent: number | null;
}

export interface EndSummary {
  upload: DirectionTotals | null;
  download: DirectionTotals | null;
  cpu: CpuUse | null;
  udp: UdpTotals[];
  rtt: RttTotals | null;
  streams: StreamTotals[];
  iperfVersion: string | null;
  omittedSeconds: number;
}

export interface RunMetrics {
  downloadMbps: number | null;
  uploadMbps: number | null;
  rttMs: number | null;
  jitterMs: number | null;
  packetLossPercent: number | null;
  retransmits: number | null;
  bytesTransferred: number;
  elapsedSeconds: number;
  summary?: EndSummary;
}

export type Listing = "listed" | "notListed" | "unknown";

export type ServerProvenance = "fleet" | "publicDirectory" | "userSupplied";

export type ServerListSource = "network" | "cache" | "bundled";

export interface ListedSupport {
  reverse: Listing;
  udp: Listing;
}

export interface Server {
  id: string;
  host: string;
  port: number;
  portMax: number | null;
  label: string;
  country: string | null;
  city: string | null;
  sponsor: string | null;
  lineRateMbps: number | null;
  listedOptions: string | null;
  listedSupport: ListedSupport | null;
  provenance: ServerProvenance;
}

export interface ServerGroup {
  id: string;
  label: string;
  serverIds: string[];
}

export interface ServerList {
  servers: Server[];
  groups: ServerGroup[];
  lastUpdatedAt: string | null;
  source: ServerListSource;
}

export interface ServerSnapshot {
  servers: Server[];
  lastUpdatedAt: string | null;
  source: ServerListSource;
}

export interface Hop {
  ttl: number;
  address: string | null;
  name: string | null;
  minMs: number | null;
  avgMs: number | null;
  maxMs: number | null;
  sent: number;
  received: number;
}

export interface Route {
  target: string;
  tracedAt: string;
  hops: Hop[];
  reached: boolean;
}

export interface LegProgress {
  index: number;
  total: number;
  kind: LegKind;
  commandLine: string[];
  seconds?: number;
}

export interface RunSnapshot {
  run: Run;
  samples: IntervalSample[];
  lastSeq: number;
  leg: LegProgress | null;
}

export type RunEvent =
  | { started: { run_id: string; server: Server; command_line: string[]; skipped_legs: SkippedLeg[] } }
  | { stateChanged: { run_id: string; state: RunState } }
  | { legStarted: { run_id: string; leg: LegProgress } }
  | { interval: { run_id: string; seq: number; sample: IntervalSample } }
  | { log: { run_id: string; line: string } }
  | { completed: { run_id: string; metrics: RunMetrics; verdict: Verdict } }
  | { failed: { run_id: string; failure: RunFailure } };

export interface RunCursor {
  startedAt: string;
  id: string;
}

export interface RunPage {
  runs: Run[];
  nextCursor: RunCursor | null;
}

export type StopAfter =
  | "manual"
  | "oneTest"
  | { minutes: { minutes: number } };

export interface HostConfig {
  port: number;
  bindAddress: string | null;
  stopAfter: StopAfter;
}

export type HostState = "stopped" | "starting" | "listening" | "restarting" | "failed";

export type HostDirection = "receiving" | "sending" | "both";

export type SessionOutcome = "completed" | "interrupted";

export type StopReason = "userRequested" | "oneTestDone" | "timeUp";

export type HostFailure =
  | { portInUse: { port: number } }
  | { addressUnavailable: { address: string } }
  | { permissionDenied: { port: number } }
  | { engineUnavailable: { guidance: string } }
  | { other: { message: string } };

export interface HostSample {
  startSeconds: number;
  endSeconds: number;
  bitsPerSecond: number;
}

export interface ActiveTest {
  client: string;
  protocol: string;
  direction: HostDirection;
}

export interface SessionTest {
  client: string;
  protocol: string;
  direction: HostDirection;
  finishedAt: string;
  averageBitsPerSecond: number;
  bytes: number;
  durationSeconds: number;
  outcome: SessionOutcome;
}

export interface HostSnapshot {
  state: HostState;
  config: HostConfig | null;
  lastSeq: number;
  active: ActiveTest | null;
  samples: HostSample[];
  sessions: SessionTest[];
  restarts: number;
  failure: HostFailure | null;
  stopReason: StopReason | null;
  epoch: string;
  warning: string | null;
}

export type HostEventKind =
  | { starting: { config: HostConfig } }
  | { listening: { port: number } }
  | { clientConnected: { test: ActiveTest } }
  | { interval: { sample: HostSample } }
  | { testFinished: { test: SessionTest } }
  | { restarting: { attempt: number; delayMs: number; reason: string } }
  | { warning: { message: string } }
  | "resync"
  | { stopped: { reason: StopReason } }
  | { failed: { failure: HostFailure } };

export interface HostEvent {
  epoch: string;
  seq: number;
  kind: HostEventKind;
}

export interface HostAddress {
  name: string;
  address: string;
}

export type ServiceCondition = "notInstalled" | "stopped" | "ready" | "unverified";

export interface AlwaysOnStatus {
  condition: ServiceCondition;
  available: boolean;
  unavailableReason: string | null;
  installed: boolean;
  serviceActive: boolean;
  firewallPort: number | null;
}

export type EngineSource = "bundled" | "userOverride" | "systemPath" | "missing";

export interface EngineStatus {
  resolvedPath: string | null;
  available: boolean;
  version: string | null;
  source: EngineSource;
  supportsJsonStream: boolean;
  guidance: string | null;
}

export type AccountState = "signedOut" | "signedIn" | "expired";

export type SignedOutNotice = "accountDeleted" | "signInExpired";

export type SyncState = "off" | "idle" | "syncing" | "retrying" | "paused";

export interface AccountStatus {
  available: boolean;
  state: AccountState;
  email: string | null;
  name: string | null;
  syncConsent: boolean | null;
  shareCustomHosts: boolean;
  sync: SyncState;
  pending: number;
  earlierRuns: number;
  notice: SignedOutNotice | null;
  mfaPending: boolean;
  signUpPending: string | null;
}

export interface Bootstrap {
  engine: EngineStatus;
  servers: ServerSnapshot;
  activeRun: Run | null;
  recentRuns: Run[];
  appVersion: string;
}
