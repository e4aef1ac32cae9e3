import { useEffect, useState } from "react";
import { isTrayShown } from "../../shared/ipc/ipc";
import { useShallow } from "zustand/react/shallow";
import { hasRetransmits, hasRttOrWindow, hasStabilitySamples } from "../../shared/chart/chartData";
import { RetransmitsChart, RttChart, StabilityChart, ThroughputChart } from "../../shared/chart/charts";
import { stopRun } from "../../shared/servers/commands";
import { useRunStore, type RunStoreState } from "../../shared/run/runStore";
import { Icon } from "../../shared/ui/Icon";
import { serverName } from "../../shared/ui/serverName";
import {
  directionAverages,
  footText,
  isUdpOnly,
  progressOf,
  readouts,
  stabilityArea,
  stepMarks,
  type RunShape,
} from "./liveProgress";
import "./live.css";

const shapeOf = (s: RunStoreState): RunShape => ({
  mode: s.mode,
  direction: s.direction,
  skippedLegs: s.skippedLegs,
  leg: s.leg,
});

// Each part selects a small summary, so an interval re-renders only what shows a new figure.
const useShape = () => useRunStore(useShallow(shapeOf));

function Progress() {
  const p = useRunStore(useShallow((s) => progressOf(shapeOf(s), s.legSeconds, s.samples)));
  return (
    <div className="live-progress">
      <h1 className="live-heading" aria-live="polite">
        {p.heading}
      </h1>
      <div
        className="progress-track"
        role="progressbar"
        aria-label="Overall completion"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={p.percent}
      >
        <div className="progress-fill" style={{ width: `${p.percent}%` }} />
      </div>
      <div className="live-phase muted">
        <span>{p.phase}</span>
        <span>{p.percent}% overall completion</span>
      </div>
    </div>
  );
}

function Steps() {
  const shape = useShape();
  const averages = useRunStore(useShallow((s) => directionAverages(s.samples)));
  const marks = stepMarks(shape, averages);
  return (
    <ol className="steps live-steps" style={{ gridTemplateColumns: `repeat(${marks.length}, 1fr)` }}>
      {marks.map((m) => (
        <li key={m.step.kind} className={`step is-${m.status}`} data-step={m.step.kind}>
          <span className="step-mark">{m.status === "done" ? <Icon name="check" size={12} /> : null}</span>
          <span>
            <span className="step-label">{m.step.label}</span>
            <span className="step-status">{m.text}</span>
          </span>
        </li>
      ))}
    </ol>
  );
}

function Readouts() {
  const list = useRunStore(useShallow((s) => readouts(shapeOf(s), s.samples).map((r) => `${r.label ?? ""}\n${r.value}\n${r.note ?? ""}`)));
  if (!list.length) return null;
  return (
    <div className="readout live-readout">
      {list.map((key, i) => {
        const [label, value, note] = key.split("\n");
        return (
          <div key={i} className="live-readout-item">
            {label ? <div className="metric-label">{label}</div> : null}
            <span className={value === "—" ? "readout-number is-empty" : "readout-number"}>{value}</span>{" "}
            <span className="readout-unit">Mbps</span>
            {note ? <div className="live-note muted">{note}</div> : null}
          </div>
        );
      })}
    </div>
  );
}

function StabilityPlaceholder({ text }: { text: string }) {
  return (
    <div className="chart stability-placeholder" data-chart="stability-placeholder">
      <div className="chart-canvas live-placeholder" style={{ minHeight: 140 }}>
        <span className="muted">{text}</span>
      </div>
      <div className="chart-legend">
        <span className="chart-legend-item">
          <span className="swatch swatch-jitter" aria-hidden="true" />
          <span>Jitter</span>
        </span>
        <span className="chart-legend-item">
          <span className="swatch swatch-loss" aria-hidden="true" />
          <span>Packet loss</span>
        </span>
      </div>
    </div>
  );
}

function Stability() {
  const area = useRunStore(useShallow((s) => stabilityArea(shapeOf(s), s.samples)));
  if (area.kind === "none") return null;
  return (
    <section className="card live-card">
      <h2 className="live-card-title">Stability</h2>
      {area.kind === "chart" ? <StabilityChart /> : <StabilityPlaceholder text={area.text} />}
    </section>
  );
}

function AdvancedGraphs() {
  const g = useRunStore(
    useShallow((s) => ({
      advanced: s.mode === "advanced",
      stability: s.mode === "advanced" && hasStabilitySamples(s.samples),
      retransmits: s.mode === "advanced" && hasRetransmits(s.samples),
      rtt: s.mode === "advanced" && hasRttOrWindow(s.samples),
    })),
  );
  if (!g.advanced) return null;
  return (
    <>
      {g.stability ? (
        <section className="card live-card" data-chart-title="Stability during the test">
          <h2 className="live-card-title">Stability during the test</h2>
          <StabilityChart />
        </section>
      ) : null}
      {g.retransmits ? (
        <section className="card live-card" data-chart-title="TCP retransmits per second">
          <h2 className="live-card-title">TCP retransmits per second</h2>
          <RetransmitsChart />
        </section>
      ) : null}
      {g.rtt ? (
        <section className="card live-card" data-chart-title="Round-trip time and send window">
          <h2 className="live-card-title">Round-trip time and send window</h2>
          <RttChart />
        </section>
      ) : null}
    </>
  );
}

/** Asks whether a tray shows the icon as the screen opens and each time the window comes back. */
function useTrayShown(): boolean | null {
  const [shown, setShown] = useState<boolean | null>(null);
  useEffect(() => {
    let alive = true;
    const ask = () =>
      isTrayShown().then(
        (s) => alive && setShown(s),
        () => {},
      );
    ask();
    window.addEventListener("focus", ask);
    return () => {
      alive = false;
      window.removeEventListener("focus", ask);
    };
  }, []);
  return shown;
}

// Left out until the core has said, so that no promise shows that may not hold.
function Foot() {
  const tray = useTrayShown();
  return tray === null ? null : <p className="live-foot muted">{footText(tray)}</p>;
}

function CancelButton() {
  const [stopping, setStopping] = useState(false);
  const cancel = () => {
    setStopping(true);
    stopRun().then(
      (run) => {
        // Nothing was in flight: the run's own events will not come, so the button returns.
        if (run === null) setStopping(false);
      },
      () => setStopping(false),
    );
  };
  return (
    <button type="button" className="btn btn-danger" disabled={stopping} onClick={cancel}>
      <Icon name="stop" size={16} />
      {stopping ? "Cancelling…" : "Cancel Test"}
    </button>
  );
}

export default function LiveScreen() {
  const server = useRunStore((s) => (s.server ? serverName(s.server) : null));
  const udpOnly = useRunStore((s) => isUdpOnly(shapeOf(s)));
  return (
    <div className="live">
      <div className="live-top">
        <Progress />
        <CancelButton />
      </div>
      {server !== null ? <p className="live-server muted">Testing against {server}</p> : null}
      <Steps />
      {!udpOnly ? (
        <section className="card live-card">
          <Readouts />
          <ThroughputChart />
        </section>
      ) : null}
      <Stability />
      <AdvancedGraphs />
      <Foot />
    </div>
  );
}
