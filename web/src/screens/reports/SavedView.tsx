import type { Config, ReportMatchesResult } from "../../data/types";
import { telegramGroups } from "../../lib/display";
import { AI_FILTERS, type AiFilterId } from "../../lib/reportQueries";
import { shownStatus } from "../../lib/savedMatches";
import { EmptyReport } from "./EmptyReport";
import { ProofTiles } from "./ProofTiles";
import { SavedMatchRow } from "./SavedMatchRow";

interface SavedViewProps {
  answer: ReportMatchesResult;
  error: string | null;
  loading: boolean;
  loadingMore: boolean;
  deleting: boolean;
  confirming: boolean;
  expanded: Set<string>;
  selected: Set<string>;
  filters: { aiFilter: AiFilterId; profileId: string; groupId: string };
  keywordText: string;
  config: Config;
  onAiFilter: (id: AiFilterId) => void;
  onProfile: (id: string) => void;
  onGroup: (id: string) => void;
  onKeyword: (text: string) => void;
  onToggleSelected: (id: string) => void;
  onToggleExpanded: (id: string) => void;
  onSelectVisible: (select: boolean) => void;
  onAskDelete: () => void;
  onCancelDelete: () => void;
  onConfirmDelete: () => void;
  onLoadMore: () => void;
}

export function SavedView(p: SavedViewProps) {
  const { summary, rows, hasMore } = p.answer;
  const allShownSelected = rows.length > 0 && rows.every((r) => p.selected.has(r.sourceItemId));
  const profiles = p.config.aiLocalProfiles.filter((profile) => !profile.archivedAt);

  return (
    <>
      <ProofTiles
        tiles={[
          [summary.all, "saved matches", "green"],
          [summary.reviewed, "AI reviewed", "warm"],
          [summary.strong + summary.maybe, "strong + maybe", "cream"],
          [summary.unreviewed, "unreviewed", "gold"],
        ]}
      />
      <section className="card report-panel saved-history-card">
        <div className="saved-history-head">
          <div>
            <h3>Saved Telegram candidates</h3>
            <span className="note">{shownStatus(p.loading, rows.length, hasMore)}</span>
          </div>
          <div className="saved-history-actions">
            {p.selected.size > 0 && <span className="note">{p.selected.size} selected</span>}
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={rows.length === 0 || p.deleting}
              onClick={() => p.onSelectVisible(!allShownSelected)}
            >
              {allShownSelected ? "Clear visible" : "Select visible"}
            </button>
            <button
              type="button"
              className="btn btn-danger btn-sm"
              disabled={p.selected.size === 0 || p.deleting}
              onClick={p.onAskDelete}
            >
              {p.deleting ? "Deleting…" : "Delete selected"}
            </button>
          </div>
        </div>

        {p.confirming && (
          <div className="saved-history-delete-confirm" role="alert">
            <p>Delete selected matches from local history? This cannot be undone.</p>
            <button type="button" className="btn btn-ghost btn-sm" disabled={p.deleting} onClick={p.onCancelDelete}>
              Cancel
            </button>
            <button type="button" className="btn btn-danger btn-sm" disabled={p.deleting} onClick={p.onConfirmDelete}>
              {p.deleting ? "Deleting…" : `Delete ${p.selected.size}`}
            </button>
          </div>
        )}

        <div className="saved-history-filters" role="group" aria-label="Saved match AI filters">
          {AI_FILTERS.map((f) => (
            <button
              key={f.id}
              type="button"
              className={f.id === p.filters.aiFilter ? "is-selected" : undefined}
              onClick={() => p.onAiFilter(f.id)}
            >
              {f.label} <strong>{f.count(summary)}</strong>
            </button>
          ))}
        </div>

        <div className="saved-history-filter-grid">
          <label>
            Profile
            <select value={p.filters.profileId} onChange={(e) => p.onProfile(e.currentTarget.value)}>
              <option value="">All</option>
              {profiles.map((profile) => (
                <option key={profile.id} value={profile.id}>
                  {profile.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            Source
            <input type="text" value="Telegram" readOnly />
          </label>
          <label>
            Card
            <select value={p.filters.groupId} onChange={(e) => p.onGroup(e.currentTarget.value)}>
              <option value="">All</option>
              {telegramGroups(p.config.groups).map((group) => (
                <option key={group.id} value={group.id}>
                  {group.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            Keyword
            <input
              type="search"
              placeholder="Exact keyword"
              value={p.keywordText}
              onChange={(e) => p.onKeyword(e.currentTarget.value)}
            />
          </label>
        </div>

        {p.error && (
          <div className="saved-history-error" role="alert">
            {p.error}
          </div>
        )}

        {rows.length > 0 ? (
          <div className="saved-history-list">
            {rows.map((row) => (
              <SavedMatchRow
                key={row.sourceItemId}
                row={row}
                selected={p.selected.has(row.sourceItemId)}
                expanded={p.expanded.has(row.sourceItemId)}
                onToggleSelected={() => p.onToggleSelected(row.sourceItemId)}
                onToggleExpanded={() => p.onToggleExpanded(row.sourceItemId)}
              />
            ))}
          </div>
        ) : p.loading ? (
          <EmptyReport title="Loading saved matches…" />
        ) : (
          <EmptyReport title="No saved matches" body="Try another filter or wait for local history to collect matches." />
        )}

        {hasMore && (
          <button type="button" className="btn btn-ghost saved-history-more" disabled={p.loadingMore} onClick={p.onLoadMore}>
            {p.loadingMore ? "Loading…" : "Load more"}
          </button>
        )}
      </section>
    </>
  );
}
