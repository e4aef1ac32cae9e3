import { CopyButton } from "../../shared/ui/CopyButton";
import { Icon } from "../../shared/ui/Icon";

/** The exact command the run will execute, and Start Test. */
export function RunBar(props: { command: string[]; canStart: boolean; starting: boolean; onStart: () => void }) {
  const text = props.command.join(" ");
  return (
    <div className="card adv-runbar">
      <div className="adv-command">
        <span className="field-label">Command</span>
        <code className="code-box" data-command>
          {text}
        </code>
        {props.command.length > 0 ? <CopyButton text={text} label="Copy command" /> : null}
      </div>
      <button type="button" className="btn btn-primary start" aria-disabled={!props.canStart} onClick={props.onStart}>
        <Icon name="play" size={18} />
        {props.starting ? "Starting…" : "Start Test"}
      </button>
    </div>
  );
}
