// The rows of the option form: one per option, per choice among exclusive options, and the test's
// limit; each shows the core's words where its answer points at the row.
import { useId, type ReactNode } from "react";
import { OPTION_REGISTRY, type OptionSpecDto } from "../../bindings/options";
import { Icon } from "../../shared/ui/Icon";
import {
  choiceOf,
  LIMIT_HELP,
  LIMIT_KINDS,
  limitOf,
  platformTag,
  SUGGESTIONS,
  type Choice,
  type FormValues,
  type LimitKind,
  type Warning,
} from "./advancedModel";

const PICK = "Pick or type a value";
const flagOf = (id: string) => OPTION_REGISTRY.find((s) => s.id === id)?.flag ?? "";

/** Where the core's answer points: the option it names first, its words, and notes on the others. */
export interface Marks {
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

export function OptionRow(props: {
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

export function ChoiceRow(props: { choice: Choice; values: FormValues; shown: Set<string>; onChange: (member: string) => void; marks: Marks; warnings: Warning[] }) {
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

export function LimitRow(props: { values: FormValues; kind: LimitKind; onKind: (k: LimitKind) => void; onAmount: (a: string) => void; marks: Marks }) {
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
