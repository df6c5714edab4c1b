import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import { ScreenHead } from "../ScreenHead";
import { openWorkspaceNotice } from "./openWorkspaceNotice";

// The first tab. The tiles, the local API card, the system-load card and the
// untracked-monitoring card go below the head.
export function DashboardScreen({ onOpenWorkspace }: { onOpenWorkspace: () => void }) {
  const { config, runtime, openWorkspace, setNotice } = useHelper();
  if (!config || !runtime) return null;

  const open = () =>
    openWorkspace().then(
      (report) => setNotice(openWorkspaceNotice(report)),
      (err) => setNotice(`Open workspace failed: ${errorText(err)}`),
    );

  return (
    <section className="dashboard">
      <ScreenHead
        eyebrow=" overview"
        title="Dashboard"
        sub="Open Telegram Web, choose the groups you want to watch, tell tallowby what you want, and save useful matches locally. Each Telegram group runs in its own browser window so monitoring stays isolated and easy to control."
        actions={
          <>
            <button type="button" className="btn btn-signal" onClick={open}>
              Open workspace
            </button>
            <button type="button" className="btn btn-ghost" onClick={onOpenWorkspace}>
              Manage groups
            </button>
          </>
        }
      />
    </section>
  );
}
