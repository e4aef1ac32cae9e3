import { AdvancedTest } from "../features/advanced-test/AdvancedTest";
import { RunRoute } from "./RunRoute";

export function AdvancedTestRoute(props: { onSignIn?: () => void }) {
  return <RunRoute mode="advanced" onSignIn={props.onSignIn} setup={(startDisabled) => <AdvancedTest startDisabled={startDisabled} />} />;
}
