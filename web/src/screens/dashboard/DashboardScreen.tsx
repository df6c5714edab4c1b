import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { ApiServerStatus, UntrackedHeartbeat } from "../../data/types";
import { dashboardSummary, latestMatch, latestMatchMeta, summaryTiles, untrackedTelegram, type Tile } from "../../lib/dashboard";
import { relativeTime } from "../../lib/display";
import { openWorkspaceNotice } from "../../lib/workspaceReport";
import { ScreenHead } from "../ScreenHead";
import { SystemLoadCard } from "./SystemLoadCard";
import { useSystemLoad } from "./useSystemLoad";

// The first tab: the monitoring tiles, the last match, the local API, the
// machine's load and the Telegram groups watched outside the workspace.
export function DashboardScreen({ onOpenWorkspace }: { onOpenWorkspace: () => void }) {
  const { config, runtime, openWorkspace, restartApiServer, setNotice } = useHelper();
  const load = useSystemLoad();
  if (!config || !runtime) return null;

  const open = () =>
    openWorkspace().then(
      (report) => setNotice(openWorkspaceNotice(report)),
      (err) => setNotice(`Open workspace failed: ${errorText(err)}`),
    );

  const tiles = summaryTiles(dashboardSummary(runtime, config));
  const latest = latestMatch(runtime);
  const untracked = untrackedTelegram(runtime.untracked);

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
      <div className="grid grid-4">
        <StatTile tile={tiles.monitoring} />
        <StatTile tile={tiles.matches} />
        <div className="card stat last-match-card">
          <div className="label">Last match</div>
          {latest ? (
            <>
              <div className="meta">{latestMatchMeta(latest, runtime.generatedAt)}</div>
              <div className="last-match-scroll">{latest.text}</div>
            </>
          ) : (
            <div className="meta">Waiting for the first match</div>
          )}
        </div>
        <StatTile tile={tiles.configured} />
      </div>
      <div className="dashboard-health">
        <LocalApiCard server={runtime.apiServer} onRetry={() => restartApiServer().catch(() => {})} />
        <SystemLoadCard snapshot={load} />
      </div>
      {untracked.length > 0 && <UntrackedCard entries={untracked} />}
    </section>
  );
}

function StatTile({ tile }: { tile: Tile }) {
  return (
    <div className={`card stat${tile.tone ? ` tone-${tile.tone}` : ""}`}>
      <div className="num">{tile.value}</div>
      <div className="label">{tile.label}</div>
      <div className="meta">{tile.meta}</div>
    </div>
  );
}

// An error text that already ends a sentence gets no second full stop.
function offlineHint(error: string | null): string {
  if (!error) return "Offline.";
  return /[.!?]$/u.test(error) ? `Offline — ${error}` : `Offline — ${error}.`;
}

function LocalApiCard({ server, onRetry }: { server: ApiServerStatus; onRetry: () => void }) {
  return (
    <div className="card local-api-card">
      <div className="local-api-main">
        <h3>Local API</h3>
        <p className="hint">
          {server.running
            ? "Telegram extensions report monitoring status here. Pairing details live in Settings."
            : offlineHint(server.error)}
        </p>
      </div>
      <div className="local-api-status">
        {server.running ? (
          <>
            <span className="api-state is-running">Listening</span>
            <code>127.0.0.1:{server.port}</code>
          </>
        ) : (
          <>
            <span className="api-state is-offline">Offline</span>
            <button type="button" className="btn btn-ghost btn-sm" onClick={onRetry}>
              Retry
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function UntrackedCard({ entries }: { entries: UntrackedHeartbeat[] }) {
  return (
    <div className="card untracked-card">
      <h3>Untracked monitoring</h3>
      <p className="hint">The Telegram extension reported groups that aren't in your workspace yet:</p>
      <ul className="untracked-list">
        {entries.map((e, i) => (
          <li key={`${e.atMs}-${i}`}>
            <code>{e.groupName || e.groupUrl}</code> · {relativeTime(e.atMs)}
          </li>
        ))}
      </ul>
    </div>
  );
}
