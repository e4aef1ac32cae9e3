import { useId } from "react";

export interface SegmentedItem<T extends string> {
  value: T;
  label: string;
}

export function Segmented<T extends string>(props: {
  legend: string;
  name: string;
  items: SegmentedItem<T>[];
  value: T;
  onChange: (v: T) => void;
  help?: string;
}) {
  const helpId = useId();
  return (
    <fieldset className="seg" aria-describedby={props.help ? helpId : undefined}>
      <legend>{props.legend}</legend>
      <div className="seg-track">
        {props.items.map((item) => {
          const chosen = item.value === props.value;
          return (
            <label key={item.value} className={`seg-item${chosen ? " is-chosen" : ""}`}>
              <input
                type="radio"
                name={props.name}
                value={item.value}
                checked={chosen}
                onChange={() => props.onChange(item.value)}
              />
              {item.label}
            </label>
          );
        })}
      </div>
      {props.help ? (
        <p id={helpId} className="field-help">
          {props.help}
        </p>
      ) : null}
    </fieldset>
  );
}
