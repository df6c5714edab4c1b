// The application frame: top bar, pairing banner, the active tab's screen,
// the privacy footer and the notice. There is no router: the active tab lives
// in memory and the page always opens on the Dashboard.
import { useEffect, useState } from "react";
import { useHelper } from "../data/HelperProvider";
import { AssistantScreen } from "../screens/assistant/AssistantScreen";
import { DashboardScreen } from "../screens/dashboard/DashboardScreen";
import { ReportsScreen } from "../screens/reports/ReportsScreen";
import { SettingsScreen } from "../screens/settings/SettingsScreen";
import { WorkspaceScreen } from "../screens/workspace/WorkspaceScreen";
import { markFirstContent } from "./firstContent";
import { LoadingView } from "./LoadingView";
import { PairingBanner } from "./PairingBanner";
import type { Tab } from "./tabs";
import { TopBar } from "./TopBar";

export const FOOTER_TEXT = "Local helper only · No login · No personal information · Settings stay on this device";

export function AppFrame() {
  const { ready, config, runtime, notice, loadFailure, retryLoad } = useHelper();
  const [tab, setTab] = useState<Tab>("Dashboard");
  const loaded = ready && config !== null;
  useEffect(() => {
    if (loaded) markFirstContent();
  }, [loaded]);

  if (!loaded) return <LoadingView failure={loadFailure} onRetry={retryLoad} />;

  return (
    <>
      <TopBar active={tab} onSelect={setTab} runtime={runtime} />
      {runtime?.pendingPairing && <PairingBanner request={runtime.pendingPairing} />}
      <main className="main">
        {tab === "Dashboard" && <DashboardScreen onOpenWorkspace={() => setTab("Workspace")} />}
        {tab === "Workspace" && <WorkspaceScreen />}
        {tab === "Reports" && <ReportsScreen />}
        {tab === "AI Assistance" && <AssistantScreen />}
        {tab === "Settings" && <SettingsScreen />}
      </main>
      <footer className="privacy-footer">{FOOTER_TEXT}</footer>
      {notice && (
        <div className="toast" role="status">
          {notice}
        </div>
      )}
    </>
  );
}
