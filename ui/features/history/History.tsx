import { useEffect, useRef, useState } from "react";
import { formatMbps } from "../../shared/chart/chartData";
import { getRun, listRuns } from "../../shared/ipc/ipc";
import type { Run, RunCursor } from "../../shared/records";
import { RunResultView } from "../../shared/result/RunResultView";
import type { RunView } from "../../shared/result/runView";
import { quickLimits } from "../../shared/run/runStore";
import { Icon } from "../../shared/ui/Icon";
import { serverName } from "../../shared/ui/serverName";
import { messageOf, PAGE, statusOf, whenText } from "./historyModel";
import "./history.css";

type ListState =
  | { kind: "loading" }
  | { kind: "error"; message: string }
  | { kind: "ready"; runs: Run[]; next: RunCursor | null };

type Opened =
  | { kind: "none" }
  | { kind: "loading"; id: string }
  | { kind: "missing" }
  | { kind: "error"; message: string }
  | { kind: "ready"; run: Run };

function viewOf(run: Run): RunView {
  return {
    runId: run.id,
    state: run.state,
    verdict: run.verdict,
    metrics: run.metrics,
    server: run.server,
    failure: run.failure,
    commandLine: run.commandLine,
    log: run.log,
    finishedAt: run.finishedAt,
    startedAt: run.startedAt,
    skippedLegs: run.skippedLegs,
    mode: run.config.mode,
    protocol: run.config.protocol,
    limits: quickLimits(run.config),
    failedLeg: run.failedLeg ?? null,
  };
}

const COUNTED = new Set(["tcpDownload", "tcpUpload", "custom"]);
const intervalCount = (run: Run) => run.samples.filter((s) => s.legKind === null || COUNTED.has(s.legKind)).length;

function Figure({ value, unit }: { value: string | null; unit: string }) {
  if (value === null)
    return (
      <>
        <span aria-hidden="true">—</span>
        <span className="sr-only">no figure</span>
      </>
    );
  return (
    <>
      {value} <span className="muted">{unit}</span>
    </>
  );
}

function Row({ run, onView }: { run: Run; onView: () => void }) {
  const status = statusOf(run);
  const name = serverName(run.server);
  const when = whenText(run.startedAt);
  const m = run.metrics;
  const mbps = (v: number | null | undefined) => (v == null ? null : formatMbps(v));
  return (
    <tr data-run={run.id}>
      <td>
        <span className={`pill pill-${status.tone}`}>
          <Icon name={status.icon} size={14} />
          {status.word}
        </span>
      </td>
      <td>{run.server.provenance === "userSupplied" ? <span className="history-host">{name}</span> : <strong>{name}</strong>}</td>
      <td className="num">
        <Figure value={mbps(m?.downloadMbps)} unit="Mbps" />
      </td>
      <td className="num">
        <Figure value={mbps(m?.uploadMbps)} unit="Mbps" />
      </td>
      <td className="num">
        <Figure value={m?.rttMs == null ? null : String(Math.round(m.rttMs))} unit="ms" />
      </td>
      <td>{when}</td>
      <td>
        <button type="button" className="btn-link" aria-label={`View result: ${name}, ${when}`} onClick={onView}>
          View
        </button>
      </td>
    </tr>
  );
}

/** The runs stored on this computer, newest first, each opening in the result view. */
export default function History() {
  const [list, setList] = useState<ListState>({ kind: "loading" });
  const [older, setOlder] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const [opened, setOpened] = useState<Opened>({ kind: "none" });
  const token = useRef(0);
  const alive = useRef(true);
  const loadingOlder = useRef(false);

  const fetchFirst = () => {
    listRuns(null, PAGE).then(
      (page) => alive.current && setList({ kind: "ready", runs: page.runs, next: page.nextCursor }),
      (e) => alive.current && setList({ kind: "error", message: messageOf(e) }),
    );
  };

  // The first load starts from the initial "loading" state; Try again shows it anew.
  const loadFirst = () => {
    setList({ kind: "loading" });
    fetchFirst();
  };

  useEffect(() => {
    const opens = token;
    alive.current = true;
    fetchFirst();
    return () => {
      alive.current = false;
      opens.current++;
    };
  }, []);

  const loadOlder = () => {
    if (list.kind !== "ready" || list.next === null || loadingOlder.current) return;
    loadingOlder.current = true;
    setOlder({ busy: true, error: null });
    listRuns(list.next, PAGE).then(
      (page) => {
        loadingOlder.current = false;
        if (!alive.current) return;
        setList((l) => {
          if (l.kind !== "ready") return l;
          const known = new Set(l.runs.map((r) => r.id));
          return { kind: "ready", runs: [...l.runs, ...page.runs.filter((r) => !known.has(r.id))], next: page.nextCursor };
        });
        setOlder({ busy: false, error: null });
      },
      (e) => {
        loadingOlder.current = false;
        if (alive.current) setOlder({ busy: false, error: messageOf(e) });
      },
    );
  };

  const open = (id: string) => {
    const mine = ++token.current;
    setOpened({ kind: "loading", id });
    getRun(id).then(
      (run) => {
        if (token.current !== mine) return;
        setOpened(run ? { kind: "ready", run } : { kind: "missing" });
      },
      (e) => {
        if (token.current === mine) setOpened({ kind: "error", message: messageOf(e) });
      },
    );
  };

  const back = () => {
    token.current++;
    setOpened({ kind: "none" });
  };

  if (opened.kind === "ready") {
    const run = opened.run;
    return (
      <section className="screen" data-screen="history">
        <RunResultView
          run={viewOf(run)}
          samples={run.samples}
          intervalCount={intervalCount(run)}
          route={run.route ?? null}
          showRecency={false}
          onAction={back}
          actionLabel="Back to History"
          actionIcon="history"
        />
      </section>
    );
  }

  return (
    <section className="screen" data-screen="history">
      <header className="history-head">
        <h1>History</h1>
        <p className="muted">Saved on this computer only. Opening a result shows the full test.</p>
      </header>
      {opened.kind === "loading" ? <p role="status">Opening the result…</p> : null}
      {opened.kind === "missing" || opened.kind === "error" ? (
        <div className="alert" role="alert">
          <strong>That result could not be opened</strong>
          <span>{opened.kind === "missing" ? "It is no longer stored on this computer." : opened.message}</span>
        </div>
      ) : null}
      {list.kind === "loading" ? <p role="status">Loading your results…</p> : null}
      {list.kind === "error" ? (
        <div className="alert" role="alert">
          <strong>History could not be read</strong>
          <span>{list.message}</span>
          <button type="button" className="btn-link history-retry" onClick={loadFirst}>
            Try again
          </button>
        </div>
      ) : null}
      {list.kind === "ready" && list.runs.length === 0 ? (
        <div className="card history-empty">
          <Icon name="history" size={26} />
          <h2>No results yet</h2>
          <p className="muted">Run a test and it will appear here. Results stay on this computer unless you turn on an account.</p>
        </div>
      ) : null}
      {list.kind === "ready" && list.runs.length > 0 ? (
        <div className="card history-list">
          <table className="table history-table">
            <thead>
              <tr>
                <th scope="col">Result</th>
                <th scope="col">Server</th>
                <th scope="col" className="num">Download</th>
                <th scope="col" className="num">Upload</th>
                <th scope="col" className="num">Latency</th>
                <th scope="col">When</th>
                <th scope="col">
                  <span className="sr-only">Action</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {list.runs.map((run) => (
                <Row key={run.id} run={run} onView={() => open(run.id)} />
              ))}
            </tbody>
          </table>
          {list.next !== null ? (
            <div className="history-older">
              <button type="button" className="btn" disabled={older.busy} onClick={loadOlder}>
                {older.busy ? "Loading…" : "Show older results"}
              </button>
              {older.error ? (
                <span className="field-error" role="alert">
                  Older results could not be loaded: {older.error}
                </span>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}
    </section>
  );
}
