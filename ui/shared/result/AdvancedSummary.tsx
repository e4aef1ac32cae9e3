import type { StreamTotals } from "../records";
import { formatMbps, formatMs, formatPercent } from "../chart/chartData";
import { HELP, rowHelp } from "../help/helpText";
import { InfoTip } from "../ui/InfoTip";
import { grouped, type DetailGroup } from "./detailGroups";

const TITLE_HELP: Record<string, string> = { TCP: HELP.tcp, UDP: HELP.udp };

function Rows({ group }: { group: DetailGroup }) {
  return (
    <dl className="detail-rows">
      {group.rows.map(([label, value]) => {
        const help = rowHelp(group.title, label);
        return (
          <div key={label} className="detail-row">
            <dt>
              {label}
              {help ? <InfoTip topic={label} text={help} /> : null}
            </dt>
            <dd>{value}</dd>
          </div>
        );
      })}
    </dl>
  );
}

function Group({ group }: { group: DetailGroup }) {
  const help = TITLE_HELP[group.title];
  return (
    <section className="detail-group" data-group={group.title}>
      <h3 className="detail-title">
        {group.title}
        {help ? <InfoTip topic={group.title} text={help} /> : null}
      </h3>
      <Rows group={group} />
      {group.notes.map((n) => (
        <p key={n} className="detail-note muted">
          {n}
        </p>
      ))}
      {group.warning ? <p className="detail-warning metric-alert">{group.warning}</p> : null}
    </section>
  );
}

const dash = (v: string | null) => v ?? "—";

function StreamTable({ streams }: { streams: StreamTotals[] }) {
  const retransmits = streams.some((s) => s.retransmits != null);
  const udp = streams.some((s) => s.jitterMs != null || s.lostPercent != null);
  const mbps = (v: number | null) => (v == null ? null : `${formatMbps(v)} Mbps`);
  return (
    <section className="detail-streams">
      <h3 className="detail-title">
        Each stream
        <InfoTip topic="Each stream" text={HELP.streams} />
      </h3>
      <table className="table">
        <thead>
          <tr>
            <th>Stream</th>
            <th>Direction</th>
            <th>Sent</th>
            <th>Received</th>
            {retransmits ? <th>Retransmits</th> : null}
            {udp ? (
              <>
                <th>Jitter</th>
                <th>Loss</th>
              </>
            ) : null}
          </tr>
        </thead>
        <tbody>
          {streams.map((s) => (
            <tr key={`${s.leg}-${s.id}`}>
              <td>{s.id}</td>
              <td>{s.leg === "download" ? "Download" : "Upload"}</td>
              <td>{dash(mbps(s.sentMbps))}</td>
              <td>{dash(mbps(s.receivedMbps))}</td>
              {retransmits ? <td>{dash(s.retransmits == null ? null : grouped(s.retransmits))}</td> : null}
              {udp ? (
                <>
                  <td>{dash(s.jitterMs == null ? null : `${formatMs(s.jitterMs)} ms`)}</td>
                  <td>{dash(s.lostPercent == null ? null : `${formatPercent(s.lostPercent)}%`)}</td>
                </>
              ) : null}
            </tr>
          ))}
        </tbody>
      </table>
    </section>
  );
}

/** The detailed figures: every group in a grid, each stream, then the run's details. */
export function AdvancedSummary(props: { groups: DetailGroup[]; streams: StreamTotals[]; commandLine: string[] }) {
  const details = props.groups.find((g) => g.title === "Run details");
  const others = props.groups.filter((g) => g !== details);
  const command = props.commandLine.join(" ");
  const runDetails: DetailGroup | null = details
    ? { ...details, rows: command ? [...details.rows, ["Command", command]] : details.rows }
    : null;
  return (
    <section className="card advanced-summary" aria-label="Detailed figures">
      <div className="detail-grid">
        {others.map((g) => (
          <Group key={g.title} group={g} />
        ))}
      </div>
      {props.streams.length > 1 ? <StreamTable streams={props.streams} /> : null}
      {runDetails ? <Group group={runDetails} /> : null}
    </section>
  );
}
