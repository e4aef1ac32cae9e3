import { CustomServer } from "../features/custom-server/CustomServer";
import { RunRoute } from "./RunRoute";

export function CustomServerRoute(props: { onMoreOptions?: () => void; onSignIn?: () => void }) {
  return (
    <RunRoute
      mode="custom"
      onSignIn={props.onSignIn}
      setup={(startDisabled) => <CustomServer startDisabled={startDisabled} onMoreOptions={props.onMoreOptions} />}
    />
  );
}
