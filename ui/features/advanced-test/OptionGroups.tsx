// The option form's groups: one card per group of the registry, opened and closed by its title,
// holding the group's choices, the test's limit and its options.
import type { Dispatch, ReactNode, SetStateAction } from "react";
import { OPTION_REGISTRY, type OptionGroup, type OptionSpecDto } from "../../bindings/options";
import { Icon } from "../../shared/ui/Icon";
import {
  AUTH_OPTIONS,
  CHOICES,
  DEFAULT_PORT,
  LIMIT_KINDS,
  limitOf,
  withChoice,
  withLimit,
  withOption,
  type FormValues,
  type LimitKind,
  type RegistryGroup,
  type Warning,
} from "./advancedModel";
import { ChoiceRow, LimitRow, OptionRow, type Marks } from "./OptionRows";

const CHOICE_MEMBERS = new Set(CHOICES.flatMap((c) => c.members.map((m) => m.id)));
const LIMIT_IDS = new Set<string>(LIMIT_KINDS.map((l) => l.kind));
const LIMIT_GROUP = OPTION_REGISTRY.find((s) => s.id === "time")?.group ?? "test";

/** The form's values and what the rows need to show and change them. */
export interface OptionForm {
  values: FormValues;
  setValues: Dispatch<SetStateAction<FormValues>>;
  limitKind: LimitKind;
  setLimitKind: (kind: LimitKind) => void;
  shown: Set<string>;
  marks: Marks;
  warnings: Warning[];
  isPublic: boolean;
  onHostLeft: () => void;
}

function groupFields(group: OptionGroup, options: OptionSpecDto[], form: OptionForm, testAgainst: ReactNode) {
  const { values, setValues, limitKind, setLimitKind, shown, marks } = form;
  const rows: ReactNode[] = [];
  if (group === "connection") rows.push(<div key="source" className="adv-source">{testAgainst}</div>);
  for (const choice of CHOICES) {
    const anyShown = choice.members.some((m) => shown.has(m.id));
    const inGroup = OPTION_REGISTRY.find((s) => s.id === choice.members[0].id)?.group === group;
    if (!anyShown || !inGroup) continue;
    const ids = choice.members.map((m) => m.id);
    rows.push(
      <ChoiceRow
        key={choice.id}
        choice={choice}
        values={values}
        shown={shown}
        marks={marks}
        warnings={form.warnings.filter((w) => ids.includes(w.option))}
        onChange={(m) => setValues((cur) => withChoice(choice, cur, m))}
      />,
    );
  }
  if (group === LIMIT_GROUP && LIMIT_KINDS.some((l) => shown.has(l.kind)))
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
    if (form.isPublic && AUTH_OPTIONS.includes(spec.id)) continue;
    rows.push(
      <OptionRow
        key={spec.id}
        spec={spec}
        value={values[spec.id] ?? ""}
        marks={marks}
        placeholder={spec.id === "port" ? String(DEFAULT_PORT) : undefined}
        onBlur={spec.id === "host" ? form.onHostLeft : undefined}
        onChange={(v) => setValues((cur) => withOption(cur, spec.id, v))}
      />,
    );
  }
  return rows;
}

export function OptionGroups(props: {
  groups: RegistryGroup[];
  isOpen: (group: OptionGroup) => boolean;
  onToggle: (group: OptionGroup) => void;
  form: OptionForm;
  /** The choice of server, shown first in the connection group. */
  testAgainst: ReactNode;
}) {
  return props.groups.map((g) => {
    const isOpen = props.isOpen(g.group);
    return (
      <section key={g.group} className="card adv-group" data-group={g.group}>
        <button type="button" className="adv-group-title" aria-expanded={isOpen} onClick={() => props.onToggle(g.group)}>
          <span>
            <strong>{g.title}</strong>
            <span className="muted"> {g.blurb}</span>
          </span>
          <Icon name={isOpen ? "chevronUp" : "chevron"} size={18} />
        </button>
        {isOpen ? <div className="adv-fields">{groupFields(g.group, g.options, props.form, props.testAgainst)}</div> : null}
      </section>
    );
  });
}
