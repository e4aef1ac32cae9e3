import { useEffect, useId, useMemo, useRef, useState, type ReactNode } from "react";
import { OPTION_REGISTRY, type OptionGroup, type OptionSpecDto, type Os } from "../../bindings/options";
import type { Server, ServerGroup } from "../../shared/records";
import { getPlatform } from "../../shared/ipc/ipc";
import { listServers, probeServers } from "../../shared/servers/commands";
import { messageOf, startAndFollow } from "../../shared/run/startAndFollow";
import { useOptionsCheck } from "../../shared/run/useOptionsCheck";
import { CopyButton } from "../../shared/ui/CopyButton";
import { Icon } from "../../shared/ui/Icon";
import { Segmented } from "../../shared/ui/Segmented";
import { LocationSelect } from "../quick-test/LocationSelect";
import { AUTOMATIC, latencyMap, type Latencies } from "../quick-test/locations";
import {
  ADVANCED_DEFAULTS,
  AUTH_OPTIONS,
  CHOICES,
  checkValues,
  choiceOf,
  DEFAULT_PORT,
  groupedRegistry,
  LIMIT_HELP,
  LIMIT_KINDS,
  limitOf,
  labelOf,
  listedServerFor,
  listedWarnings,
  OPEN_AT_FIRST,
  optionErrorCopy,
  platformTag,
  SUGGESTIONS,
  toRequest,
  visibleSpecs,
  withChoice,
  withLimit,
  withOption,
  withoutAuth,
  type Choice,
  type FormValues,
  type LimitKind,
  type Warning,
} from "./advancedModel";
import { firstTry, publicRequest, publicWarnings, randomLocation } from "./publicTarget";
import { Alert, CORE_UNREACHABLE } from "../../shared/ui/Alert";
import "./advanced.css";

type Source = "public" | "own";
const SOURCES = [
  { value: "public" as const, label: "Public server" },
  { value: "own" as const, label: "My own server" },
];
const NONE: Latencies = new Map();
const NO_SERVERS: Server[] = [];
const NO_GROUPS: ServerGroup[] = [];
const CHOICE_MEMBERS = new Set(CHOICES.flatMap((c) => c.members.map((m) => m.id)));
const LIMIT_IDS = new Set<string>(LIMIT_KINDS.map((l) => l.kind));
const LIMIT_GROUP = OPTION_REGISTRY.find((s) => s.id === "time")?.group ?? "test";
const PICK = "Pick or type a value";
const flagOf = (id: string) => OPTION_REGISTRY.find((s) => s.id === id)?.flag ?? "";

interface Marks {
  first: string | null;
  words: string | null;
  notes: Map<string, string>;
}

function Row(props: {
  label: string;
  flag?: string;
  tag?: string | null;
  help?: string;
  note?: ReactNode;
  htmlFor?: string;
  id?: string;
  children: ReactNode;
}) {
  return (
    <div className="field adv-row" data-option={props.id}>
      <div className="field-label adv-row-head">
        <label htmlFor={props.htmlFor}>{props.label}</label>
        {props.flag ? <code className="adv-flag">{props.flag}</code> : null}
        {props.tag ? <span className="adv-tag">{props.tag}</span> : null}
      </div>
      {props.children}
      {props.help ? <p className="field-help">{props.help}</p> : null}
      {props.note}
    </div>
  );
}

function Note({ marks, ids, warnings }: { marks: Marks; ids: string[]; warnings?: Warning[] }) {
  const alertId = ids.find((id) => id === marks.first);
  const note = ids.map((id) => marks.notes.get(id)).find((n) => n !== undefined);
  return (
    <>
      {alertId && marks.words ? (
        <p className="field-help field-error" role="alert">
          {marks.words}
        </p>
      ) : note ? (
        <p className="field-help field-error">{note}</p>
      ) : null}
      {warnings?.map((w) => (
        <p key={w.option} className="field-help adv-warning">
          <Icon name="warning" size={14} /> {w.text}
        </p>
      ))}
    </>
  );
}

function Suggestions({ id, spec }: { id: string; spec: string }) {
  const list = SUGGESTIONS[spec];
  if (!list) return null;
  return (
    <datalist id={id}>
      {list.map(([value, label]) => (
        <option key={value} value={value} label={label}>
          {label}
        </option>
      ))}
    </datalist>
  );
}

function OptionRow(props: {
  spec: OptionSpecDto;
  value: string;
  onChange: (v: string) => void;
  onBlur?: () => void;
  marks: Marks;
  placeholder?: string;
}) {
  const { spec, value, marks } = props;
  const id = useId();
  const marked = marks.first === spec.id || marks.notes.has(spec.id);
  const note = <Note marks={marks} ids={[spec.id]} />;
  const common = { label: spec.label, flag: spec.flag, tag: platformTag(spec), help: spec.help, note, htmlFor: id, id: spec.id };
  const k = spec.kind;
  if (k.type === "switch")
    return (
      <Row {...common}>
        <span className="check-line">
          <input
            id={id}
            type="checkbox"
            checked={value === "true"}
            aria-invalid={marked || undefined}
            onChange={(e) => props.onChange(e.target.checked ? "true" : "")}
          />
          {spec.label}
        </span>
      </Row>
    );
  if (k.type === "enum")
    return (
      <Row {...common}>
        <select id={id} className="input" value={value} aria-invalid={marked || undefined} onChange={(e) => props.onChange(e.target.value)}>
          <option value="">Default</option>
          {k.values.map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>
      </Row>
    );
  const listId = `${id}-list`;
  const suggested = SUGGESTIONS[spec.id] !== undefined;
  return (
    <Row {...common}>
      <input
        id={id}
        className="input"
        type={spec.handling === "secret" ? "password" : "text"}
        autoComplete={spec.handling === "secret" ? "new-password" : "off"}
        inputMode={k.type === "integer" ? "numeric" : k.type === "decimal" ? "decimal" : undefined}
        spellCheck={false}
        list={suggested ? listId : undefined}
        placeholder={props.placeholder ?? (suggested ? PICK : undefined)}
        value={value}
        aria-invalid={marked || undefined}
        onChange={(e) => props.onChange(e.target.value)}
        onBlur={props.onBlur}
      />
      {suggested ? <Suggestions id={listId} spec={spec.id} /> : null}
    </Row>
  );
}

function ChoiceRow(props: { choice: Choice; values: FormValues; shown: Set<string>; onChange: (member: string) => void; marks: Marks; warnings: Warning[] }) {
  const { choice, values } = props;
  const id = useId();
  const current = choiceOf(choice, values);
  const members = choice.members.filter((m) => props.shown.has(m.id) || m.id === current);
  const ids = choice.members.map((m) => m.id);
  return (
    <Row
      id={choice.id}
      label={choice.label}
      flag={current ? flagOf(current) : undefined}
      help={choice.help}
      htmlFor={id}
      note={<Note marks={props.marks} ids={ids} warnings={props.warnings} />}
    >
      <select id={id} className="input" value={current} onChange={(e) => props.onChange(e.target.value)}>
        <option value="">{choice.none}</option>
        {members.map((m) => (
          <option key={m.id} value={m.id}>
            {m.label}
          </option>
        ))}
      </select>
    </Row>
  );
}

function LimitRow(props: { values: FormValues; kind: LimitKind; onKind: (k: LimitKind) => void; onAmount: (a: string) => void; marks: Marks }) {
  const id = useId();
  const limit = limitOf(props.values);
  const kind = limit.amount !== "" ? limit.kind : props.kind;
  const entry = LIMIT_KINDS.find((l) => l.kind === kind)!;
  const listId = `${id}-list`;
  return (
    <Row
      id="limit"
      label="Test ends after"
      flag={flagOf(kind)}
      help={LIMIT_HELP + entry.unit}
      htmlFor={id}
      note={<Note marks={props.marks} ids={LIMIT_KINDS.map((l) => l.kind)} />}
    >
      <div className="adv-limit">
        <select id={id} className="input" value={kind} onChange={(e) => props.onKind(e.target.value as LimitKind)}>
          {LIMIT_KINDS.map((l) => (
            <option key={l.kind} value={l.kind}>
              {l.label}
            </option>
          ))}
        </select>
        <input
          className="input"
          aria-label={entry.label}
          list={listId}
          spellCheck={false}
          placeholder={PICK}
          value={props.values[kind] ?? ""}
          onChange={(e) => props.onAmount(e.target.value)}
        />
        <Suggestions id={listId} spec={kind} />
      </div>
    </Row>
  );
}

type List = { servers: Server[]; groups: ServerGroup[] } | null;

export function AdvancedTest({ startDisabled }: { startDisabled: boolean }) {
  const [values, setValues] = useState<FormValues>(ADVANCED_DEFAULTS);
  const [limitKind, setLimitKind] = useState<LimitKind>("time");
  const [os, setOs] = useState<Os | null>(null);
  const [hostLeft, setHostLeft] = useState(false);
  const [open, setOpen] = useState<Set<OptionGroup>>(() => new Set(OPEN_AT_FIRST));
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [list, setList] = useState<List>(null);
  const [listFailed, setListFailed] = useState(false);
  const [source, setSource] = useState<Source>("public");
  const picked = useRef(false);
  const [location, setLocation] = useState<string>(AUTOMATIC);
  const [latencies, setLatencies] = useState<Latencies>(NONE);

  useEffect(() => {
    let alive = true;
    getPlatform().then(
      (p) => alive && setOs(p),
      () => {},
    );
    const failed = () => {
      if (!alive) return;
      setListFailed(true);
      if (!picked.current) setSource("own");
    };
    listServers().then((l) => {
      if (!alive) return;
      setList({ servers: l.servers, groups: l.groups });
      setLocation(randomLocation(l.servers, l.groups));
      if (l.servers.length === 0) failed();
    }, failed);
    return () => {
      alive = false;
    };
  }, []);

  const isPublic = source === "public";
  const servers = list?.servers ?? NO_SERVERS;
  const groups = list?.groups ?? NO_GROUPS;
  const used = useMemo(() => (isPublic ? withoutAuth(values) : values), [isPublic, values]);
  const request = useMemo(
    () => (isPublic ? publicRequest(servers, groups, location, used, latencies) : null),
    [isPublic, servers, groups, location, used, latencies],
  );
  const target = isPublic ? (request && firstTry(request)) ?? { host: "", port: "" } : { host: values.host ?? "", port: values.port ?? "" };
  const sent = useMemo(() => checkValues(used), [used]);
  const { check, lastCommand, unavailable } = useOptionsCheck(target.host, target.port, sent);

  const visible = useMemo(() => visibleSpecs(OPTION_REGISTRY, os, isPublic), [os, isPublic]);
  const shownIds = useMemo(() => new Set(visible.map((s) => s.id)), [visible]);
  const shownGroups = useMemo(
    () =>
      groupedRegistry()
        .map((g) => ({ ...g, options: g.options.filter((o) => shownIds.has(o.id)) }))
        .filter((g) => g.options.length > 0 || g.group === "connection"),
    [shownIds],
  );

  const error = check?.error ?? null;
  const shownError = error && !(error.kind === "invalidHost" && !hostLeft) ? error : null;
  // An option this system cannot use is said to be unavailable "on this computer".
  const copy = shownError ? optionErrorCopy(shownError, OPTION_REGISTRY, null) : null;
  const marks: Marks = useMemo(() => {
    const notes = new Map<string, string>();
    if (!copy) return { first: null, words: null, notes };
    const [first, ...rest] = copy.fields;
    for (const id of rest) if (id !== first) notes.set(id, `Part of the problem described under ${labelOf(first)}.`);
    return { first, words: copy.words, notes };
    // copy is derived from shownError
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownError]);
  const markedGroups = new Set(
    copy ? copy.fields.map((id) => OPTION_REGISTRY.find((s) => s.id === id)?.group).filter((g): g is OptionGroup => !!g) : [],
  );
  // Words for a field this form does not show (such as the address of a public server) go below the groups.
  const orphan = copy && !copy.fields.some((id) => shownIds.has(id)) ? copy.words : null;

  const warnings = isPublic
    ? publicWarnings(request?.targets ?? [], used)
    : listedWarnings(listedServerFor(servers, values.host ?? "", values.port ?? ""), values);
  const warningsOn = (ids: string[]) => warnings.filter((w) => ids.includes(w.option));

  const canStart = check !== null && check.error === null && !starting && !startDisabled;
  const allOpen = shownGroups.every((g) => open.has(g.group) || markedGroups.has(g.group));

  const set = (id: string, v: string) => setValues((cur) => withOption(cur, id, v));
  const toggle = (g: OptionGroup) =>
    setOpen((cur) => {
      const next = new Set(cur);
      if (next.has(g)) next.delete(g);
      else next.add(g);
      return next;
    });

  const start = async () => {
    setHostLeft(true);
    if (!canStart) return;
    setStarting(true);
    setStartError(null);
    try {
      await startAndFollow(isPublic && request ? request : toRequest(values.host ?? "", values.port ?? "", values, "advanced"));
    } catch (e) {
      setStartError(messageOf(e));
    }
    setStarting(false);
  };

  const measure = () =>
    probeServers().then(
      (pairs) => setLatencies(latencyMap(pairs)),
      () => {},
    );

  const connection = (
    <>
      <Segmented
        legend="Test against"
        name="adv-source"
        items={SOURCES}
        value={source}
        onChange={(v) => {
          picked.current = true;
          setSource(v);
        }}
        help={
          isPublic
            ? listFailed
              ? "The public server list could not be loaded. Use your own server, or try again later."
              : "Your options are used exactly as set. If a server is busy, the test tries the next free server or port. Public servers need no sign-in."
            : undefined
        }
      />
      {isPublic && !listFailed && list ? (
        <LocationSelect servers={servers} groups={groups} latencies={latencies} value={location} onChange={setLocation} onOpen={measure} />
      ) : null}
    </>
  );

  const groupBody = (group: OptionGroup, options: OptionSpecDto[]) => {
    const rows: ReactNode[] = [];
    if (group === "connection") rows.push(<div key="source" className="adv-source">{connection}</div>);
    for (const choice of CHOICES) {
      const anyShown = choice.members.some((m) => shownIds.has(m.id));
      const inGroup = OPTION_REGISTRY.find((s) => s.id === choice.members[0].id)?.group === group;
      if (!anyShown || !inGroup) continue;
      rows.push(
        <ChoiceRow
          key={choice.id}
          choice={choice}
          values={values}
          shown={shownIds}
          marks={marks}
          warnings={warningsOn(choice.members.map((m) => m.id))}
          onChange={(m) => setValues((cur) => withChoice(choice, cur, m))}
        />,
      );
    }
    if (group === LIMIT_GROUP && LIMIT_KINDS.some((l) => shownIds.has(l.kind)))
      rows.push(
        <LimitRow
          key="limit"
          values={values}
          kind={limitKind}
          marks={marks}
          onKind={(k) => {
            setLimitKind(k);
            setValues((cur) => withLimit(cur, k, ""));
          }}
          onAmount={(a) => {
            const k = limitOf(values).amount !== "" ? limitOf(values).kind : limitKind;
            setLimitKind(k);
            setValues((cur) => withLimit(cur, k, a));
          }}
        />,
      );
    for (const spec of options) {
      if (CHOICE_MEMBERS.has(spec.id) || LIMIT_IDS.has(spec.id)) continue;
      if (isPublic && AUTH_OPTIONS.includes(spec.id)) continue;
      rows.push(
        <OptionRow
          key={spec.id}
          spec={spec}
          value={values[spec.id] ?? ""}
          marks={marks}
          placeholder={spec.id === "port" ? String(DEFAULT_PORT) : undefined}
          onBlur={spec.id === "host" ? () => setHostLeft(true) : undefined}
          onChange={(v) => set(spec.id, v)}
        />,
      );
    }
    return rows;
  };

  return (
    <div className="advanced">
      <h1>Advanced test</h1>
      <p className="muted">Choose exactly how the test runs. Anything left blank uses the default.</p>
      <div className="adv-toolbar">
        <span>
          {visible.length} options in {shownGroups.length} groups
        </span>
        <button
          type="button"
          className="btn-link"
          onClick={() => setOpen(allOpen ? new Set() : new Set(shownGroups.map((g) => g.group)))}
        >
          {allOpen ? "Collapse all" : "Expand all"}
        </button>
      </div>

      {shownGroups.map((g) => {
        const isOpen = open.has(g.group) || markedGroups.has(g.group);
        return (
          <section key={g.group} className="card adv-group" data-group={g.group}>
            <button type="button" className="adv-group-title" aria-expanded={isOpen} onClick={() => toggle(g.group)}>
              <span>
                <strong>{g.title}</strong>
                <span className="muted"> {g.blurb}</span>
              </span>
              <Icon name={isOpen ? "chevronUp" : "chevron"} size={18} />
            </button>
            {isOpen ? <div className="adv-fields">{groupBody(g.group, g.options)}</div> : null}
          </section>
        );
      })}

      {orphan ? (
        <p className="field-error" role="alert">
          {orphan}
        </p>
      ) : null}
      {copy ? <p className="field-error">Fix the marked option to start the test.</p> : null}
      {unavailable ? <Alert title="The options could not be checked">{CORE_UNREACHABLE}</Alert> : null}
      {startError !== null ? <Alert title="The test could not start">{startError}</Alert> : null}

      <div className="card adv-runbar">
        <div className="adv-command">
          <span className="field-label">Command</span>
          <code className="code-box" data-command>
            {lastCommand.join(" ")}
          </code>
          {lastCommand.length > 0 ? <CopyButton text={lastCommand.join(" ")} label="Copy command" /> : null}
        </div>
        <button type="button" className="btn btn-primary start" aria-disabled={!canStart} onClick={start}>
          <Icon name="play" size={18} />
          {starting ? "Starting…" : "Start Test"}
        </button>
      </div>
    </div>
  );
}
