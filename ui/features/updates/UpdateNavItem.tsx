import "./updates.css";
import { Icon } from "../../shared/ui/Icon";
import { useUpdateStore } from "./updateStore";

/** The sidebar entry while an update waits, also after Later. */
export function UpdateNavItem() {
  const { available, phase, openDialog } = useUpdateStore();
  if (!available) return null;
  return (
    <button type="button" className="nav-item nav-update" aria-haspopup="dialog" onClick={openDialog}>
      <Icon name="download" />
      <span className="nav-label">
        <span className="nav-title">{phase.kind === "installing" ? "Updating…" : "Update available"}</span>
        <span className="nav-version">Version {available.version}</span>
      </span>
    </button>
  );
}
