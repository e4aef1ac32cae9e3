import { QuickTestHome } from "../features/quick-test/QuickTestHome";
import { RunRoute } from "./RunRoute";

export function QuickTestRoute(props: { onUseCustomServer?: () => void; onSignIn?: () => void }) {
  return (
    <RunRoute
      mode="simple"
      onSignIn={props.onSignIn}
      setup={(startDisabled) => <QuickTestHome startDisabled={startDisabled} onUseCustomServer={props.onUseCustomServer} />}
    />
  );
}
