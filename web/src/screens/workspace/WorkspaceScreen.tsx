import { useHelper } from "../../data/HelperProvider";
import { ScreenHead } from "../ScreenHead";

// The second tab: the group editor, the slot cards and the standby dock go below the head.
export function WorkspaceScreen() {
  const { config, runtime } = useHelper();
  if (!config || !runtime) return null;
  return (
    <section className="workspace">
      <ScreenHead eyebrow=" Telegram monitoring" title="Workspace" />
    </section>
  );
}
