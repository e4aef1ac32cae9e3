import { useEffect, useMemo, useState } from "react";
import { OPTION_REGISTRY, type OptionGroup, type Os } from "../../bindings/options";
import { getPlatform } from "../../shared/ipc/ipc";
import { messageOf, startAndFollow } from "../../shared/run/startAndFollow";
import { useOptionsCheck } from "../../shared/run/useOptionsCheck";
import { Alert, CORE_UNREACHABLE } from "../../shared/ui/Alert";
import {
  ADVANCED_DEFAULTS,
  checkValues,
  groupedRegistry,
  labelOf,
  listedServerFor,
  listedWarnings,
  OPEN_AT_FIRST,
  optionErrorCopy,
  toRequest,
  visibleSpecs,
  withoutAuth,
  type FormValues,
  type LimitKind,
} from "./advancedModel";
import { OptionGroups, type OptionForm } from "./OptionGroups";
import type { Marks } from "./OptionRows";
import { firstTry, publicRequest, publicWarnings } from "./publicTarget";
import { RunBar } from "./RunBar";
import { TestAgainst, useAgainst } from "./TestAgainst";
import "./advanced.css";

export function AdvancedTest({ startDisabled }: { startDisabled: boolean }) {
  const [values, setValues] = useState<FormValues>(ADVANCED_DEFAULTS);
  const [limitKind, setLimitKind] = useState<LimitKind>("time");
  const [os, setOs] = useState<Os | null>(null);
  const [hostLeft, setHostLeft] = useState(false);
  const [open, setOpen] = useState<Set<OptionGroup>>(() => new Set(OPEN_AT_FIRST));
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);

  useEffect(() => {
    let alive = true;
    getPlatform().then(
      (p) => alive && setOs(p),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);
  const against = useAgainst();
  const { servers, groups, location, latencies } = against;

  const isPublic = against.source === "public";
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

  const canStart = check !== null && check.error === null && !starting && !startDisabled;
  const isOpen = (g: OptionGroup) => open.has(g) || markedGroups.has(g);
  const allOpen = shownGroups.every((g) => isOpen(g.group));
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

  const form: OptionForm = {
    values,
    setValues,
    limitKind,
    setLimitKind,
    shown: shownIds,
    marks,
    warnings,
    isPublic,
    onHostLeft: () => setHostLeft(true),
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

      <OptionGroups groups={shownGroups} isOpen={isOpen} onToggle={toggle} form={form} testAgainst={<TestAgainst against={against} />} />

      {orphan ? (
        <p className="field-error" role="alert">
          {orphan}
        </p>
      ) : null}
      {copy ? <p className="field-error">Fix the marked option to start the test.</p> : null}
      {unavailable ? <Alert title="The options could not be checked">{CORE_UNREACHABLE}</Alert> : null}
      {startError !== null ? <Alert title="The test could not start">{startError}</Alert> : null}

      <RunBar command={lastCommand} canStart={canStart} starting={starting} onStart={start} />
    </div>
  );
}
