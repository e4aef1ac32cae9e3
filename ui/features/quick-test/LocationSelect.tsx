import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { Server, ServerGroup } from "../../shared/records";
import { HELP } from "../../shared/help/helpText";
import { Icon } from "../../shared/ui/Icon";
import { InfoTip } from "../../shared/ui/InfoTip";
import { currentRow, entries, locations, popupFit, shownRows, type Entry, type Latencies, type PopupFit } from "./locations";

export interface LocationSelectProps {
  servers: readonly Server[];
  groups: readonly ServerGroup[];
  latencies: Latencies;
  value: string;
  onChange: (value: string) => void;
  onOpen?: () => void;
}

const latencyText = (ms: number | null) => (ms === null ? null : `${ms} ms`);

function Row(props: {
  row: Entry;
  id: string;
  current: boolean;
  active: boolean;
  onHover: () => void;
  onChoose: () => void;
}) {
  const { row } = props;
  const ref = useRef<HTMLLIElement>(null);
  const descId = `${props.id}-desc`;
  useEffect(() => {
    if (props.active) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [props.active]);
  return (
    <li
      ref={ref}
      id={props.id}
      role="option"
      aria-selected={props.current}
      aria-describedby={row.addresses ? descId : undefined}
      className={`location-row${props.active ? " is-active" : ""}${props.current ? " is-current" : ""}`}
      title={row.addresses ? row.addresses.join("\n") : undefined}
      onMouseDown={(e) => e.preventDefault()}
      onMouseMove={() => {
        if (!props.active) props.onHover();
      }}
      onClick={props.onChoose}
    >
      <span className="location-check">{props.current ? <Icon name="check" size={16} /> : null}</span>
      <span className="location-name">{row.name}</span>
      {row.detail ? <span className="location-detail muted">{row.detail}</span> : null}
      <span className="location-latency">
        {row.id === "auto" ? <span className="location-auto">Auto</span> : latencyText(row.latency)}
      </span>
      {row.addresses ? (
        <span id={descId} className="sr-only">
          {row.addresses.join("; ")}
        </span>
      ) : null}
    </li>
  );
}

/** The "Test location" control: a button with a searchable list of the core's locations. */
export function LocationSelect(props: LocationSelectProps) {
  const { servers, groups, latencies, value, onChange, onOpen } = props;
  const rows = useMemo(() => entries(locations(servers, groups, latencies)), [servers, groups, latencies]);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const [fit, setFit] = useState<PopupFit>({ up: false, listMax: 320 });
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const base = useId();
  const labelId = `${base}-label`;
  const listId = `${base}-list`;

  const current = currentRow(rows, value);
  const shown = useMemo(() => shownRows(rows, query), [rows, query]);
  const last = shown.length - 1;
  const activeRow = shown.length ? shown[Math.min(active, last)] : -1;

  const close = (focusButton: boolean) => {
    setOpen(false);
    setQuery("");
    if (focusButton) button.current?.focus();
  };

  const openList = (first = "") => {
    onOpen?.();
    const r = button.current?.getBoundingClientRect();
    if (r) setFit(popupFit(r, window.innerHeight));
    setQuery(first);
    setActive(first === "" ? current : 0);
    setOpen(true);
  };

  useEffect(() => {
    if (open) search.current?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) close(false);
    };
    document.addEventListener("pointerdown", onDown, true);
    return () => document.removeEventListener("pointerdown", onDown, true);
  }, [open]);

  const choose = (index: number) => {
    onChange(rows[index].id);
    close(true);
  };

  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    switch (e.key) {
      case "ArrowDown":
        e.preventDefault();
        setActive(Math.max(0, Math.min(Math.min(active, last) + 1, last)));
        break;
      case "ArrowUp":
        e.preventDefault();
        setActive(Math.max(Math.min(active, last) - 1, 0));
        break;
      case "Enter":
        e.preventDefault();
        if (activeRow >= 0) choose(activeRow);
        break;
      case "Escape":
        e.preventDefault();
        close(true);
        break;
      case "Tab":
        close(false);
        break;
    }
  };

  const onButtonKey = (e: KeyboardEvent<HTMLButtonElement>) => {
    if (open) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      openList();
    } else if (e.key.length === 1 && e.key !== " " && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      openList(e.key);
    }
  };

  const shownCurrent = rows[current];
  const rowId = (i: number) => `${base}-row-${i}`;

  return (
    <div className="field location-field" ref={root}>
      <div className="field-label">
        <span id={labelId}>Test location</span>{" "}
        <InfoTip topic="choosing a location" text={HELP.location} />
      </div>
      <div className="location">
        <button
          ref={button}
          type="button"
          className="input location-button"
          aria-haspopup="listbox"
          aria-expanded={open}
          aria-labelledby={`${labelId} ${base}-value`}
          onClick={() => (open ? close(false) : openList())}
          onKeyDown={onButtonKey}
        >
          <span id={`${base}-value`} className="location-value">
            {shownCurrent.name}
            {shownCurrent.latency !== null ? <span className="location-latency"> {shownCurrent.latency} ms</span> : null}
          </span>
          <Icon name={open ? "chevronUp" : "chevron"} size={18} />
        </button>
        {open ? (
          <div className={`location-popup${fit.up ? " is-up" : ""}`}>
            <div className="location-search">
              <Icon name="search" size={16} />
              <input
                ref={search}
                className="input"
                type="text"
                role="combobox"
                aria-label="Search locations"
                aria-expanded="true"
                aria-controls={listId}
                aria-autocomplete="list"
                aria-activedescendant={activeRow >= 0 ? rowId(activeRow) : undefined}
                placeholder="Search city, country or server"
                value={query}
                onChange={(e) => {
                  setQuery(e.target.value);
                  setActive(0);
                }}
                onKeyDown={onSearchKey}
              />
            </div>
            <ul id={listId} role="listbox" aria-labelledby={labelId} className="location-list" style={{ maxHeight: fit.listMax }}>
              {shown.map((i, pos) => (
                <Row
                  key={i}
                  id={rowId(i)}
                  row={rows[i]}
                  current={i === current}
                  active={i === activeRow}
                  onHover={() => setActive(pos)}
                  onChoose={() => choose(i)}
                />
              ))}
            </ul>
            {shown.length === 0 ? (
              <p role="status" className="location-empty muted">
                No matches
              </p>
            ) : null}
          </div>
        ) : null}
      </div>
    </div>
  );
}
