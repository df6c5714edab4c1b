// The third tab: saved matches of a chosen range, as an aggregated Overview
// and as a filterable list of saved candidates. Both follow the live picture:
// a new match or verdict reported by the extension queries again.
import { useEffect, useMemo, useRef, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import type { ReportMatchesResult } from "../../data/types";
import { buildReportModel, EMPTY_REPORT_ANSWER, normaliseRange } from "../../lib/reportModel";
import { liveMatchSignature, overviewQuery, savedQuery, type AiFilterId, type SavedFilters } from "../../lib/reportQueries";
import { deletedNotice, failureMessage, NOTHING_DELETED, periodLine } from "../../lib/savedMatches";
import { ScreenHead } from "../ScreenHead";
import { OverviewView } from "./OverviewView";
import { RangeCard } from "./RangeCard";
import { SavedView } from "./SavedView";

type View = "overview" | "saved";

const without = (set: Set<string>, ids: Iterable<string>) => {
  const next = new Set(set);
  for (const id of ids) next.delete(id);
  return next;
};

export function ReportsScreen() {
  const { config, runtime, queryReportMatches, deleteReportMatches, setNotice } = useHelper();
  const [view, setView] = useState<View>("overview");
  const [days, setDays] = useState(1);
  const [aiFilter, setAiFilter] = useState<AiFilterId>("all");
  const [profileId, setProfileId] = useState("");
  const [groupId, setGroupId] = useState("");
  const [keywordText, setKeywordText] = useState("");
  const [queryKeyword, setQueryKeyword] = useState("");
  const [overview, setOverview] = useState<ReportMatchesResult>(EMPTY_REPORT_ANSWER);
  const [saved, setSaved] = useState<ReportMatchesResult>(EMPTY_REPORT_ANSWER);
  const [overviewError, setOverviewError] = useState<string | null>(null);
  const [savedError, setSavedError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [selected, setSelected] = useState<Set<string>>(() => new Set());

  const mounted = useRef(true);
  // Bumped by every saved-list query: a "Load more" page that answers after a
  // newer query began belongs to the old list and is dropped.
  const savedGeneration = useRef(0);

  const signature = useMemo(() => liveMatchSignature(runtime?.slots ?? []), [runtime]);
  const filters: SavedFilters = { aiFilter, profileId, groupId, keyword: queryKeyword };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => setQueryKeyword(keywordText), 300);
    return () => clearTimeout(timer);
  }, [keywordText]);

  useEffect(() => {
    let live = true;
    setOverviewError(null);
    queryReportMatches(overviewQuery(days, Date.now())).then(
      (answer) => {
        if (live) setOverview(answer);
      },
      (err) => {
        if (!live) return;
        console.error("Overview report query failed", err);
        setOverviewError("Report overview could not load from saved history.");
        setOverview(EMPTY_REPORT_ANSWER);
      },
    );
    return () => {
      live = false;
    };
  }, [days, signature, queryReportMatches]);

  useEffect(() => {
    if (view !== "saved") return;
    let live = true;
    savedGeneration.current += 1;
    setLoading(true);
    setSavedError(null);
    setExpanded(new Set());
    setSelected(new Set());
    setConfirming(false);
    queryReportMatches(savedQuery(days, { aiFilter, profileId, groupId, keyword: queryKeyword }, Date.now())).then(
      (answer) => {
        if (!live) return;
        setSaved(answer);
        setLoading(false);
      },
      (err) => {
        if (!live) return;
        console.error("Saved history report query failed", err);
        setSavedError("Saved history could not load. Local storage may need an update.");
        setSaved(EMPTY_REPORT_ANSWER);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [view, days, aiFilter, profileId, groupId, queryKeyword, signature, queryReportMatches]);

  useEffect(() => {
    if (selected.size === 0) setConfirming(false);
  }, [selected]);

  const model = useMemo(() => buildReportModel(overview, days, Date.now()), [overview, days]);

  if (!config || !runtime) return null;

  const loadMore = async () => {
    const generation = savedGeneration.current;
    setLoadingMore(true);
    setSavedError(null);
    try {
      const answer = await queryReportMatches(savedQuery(days, filters, Date.now(), saved.rows.length));
      if (mounted.current && generation === savedGeneration.current) {
        setSaved((current) => ({ summary: answer.summary, rows: [...current.rows, ...answer.rows], hasMore: answer.hasMore }));
      }
    } catch (err) {
      console.error("Saved history report query failed", err);
      if (mounted.current) setSavedError("Saved history could not load more rows.");
    } finally {
      if (mounted.current) setLoadingMore(false);
    }
  };

  const confirmDelete = async () => {
    const ids = Array.from(selected);
    if (ids.length === 0 || deleting) return;
    setDeleting(true);
    setSavedError(null);
    try {
      const { deletedCount } = await deleteReportMatches({ sourceItemIds: ids });
      if (deletedCount < 1) throw new Error(NOTHING_DELETED);
      const now = Date.now();
      const [savedAnswer, overviewAnswer] = await Promise.all([
        queryReportMatches(savedQuery(days, filters, now)),
        queryReportMatches(overviewQuery(days, now)),
      ]);
      if (!mounted.current) return;
      savedGeneration.current += 1;
      setSaved(savedAnswer);
      setOverview(overviewAnswer);
      setOverviewError(null);
      setSelected(new Set());
      setConfirming(false);
      setExpanded((current) => without(current, ids));
      setNotice(deletedNotice(deletedCount));
    } catch (err) {
      console.error("Saved history delete failed", err);
      if (!mounted.current) return;
      const text = `Saved matches could not be deleted: ${failureMessage(err)}`;
      setSavedError(text);
      setNotice(text);
    } finally {
      if (mounted.current) setDeleting(false);
    }
  };

  const toggle = (setter: typeof setSelected, id: string) =>
    setter((current) => {
      const next = new Set(current);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  const shownIds = saved.rows.map((r) => r.sourceItemId);

  return (
    <section className="reports">
      <ScreenHead
        className="reports-head"
        eyebrow=" Telegram report"
        title="Reports"
        sub="Daily Telegram candidates from local saved history. Reports show unique useful candidates, not raw observations."
      />
      <p className="report-period">{periodLine(model.fromLabel, model.toLabel, model.total, model.rangeLabel)}</p>

      <div className="report-view-tabs" role="tablist" aria-label="Report views">
        {(
          [
            ["overview", "Overview"],
            ["saved", "Saved candidates"],
          ] as const
        ).map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={view === id}
            className={view === id ? "is-selected" : undefined}
            onClick={() => setView(id)}
          >
            {label}
          </button>
        ))}
      </div>

      <RangeCard model={model} days={days} onDays={(value) => setDays(normaliseRange(value))} />

      {view === "overview" ? (
        <OverviewView model={model} error={overviewError} />
      ) : (
        <SavedView
          answer={saved}
          error={savedError}
          loading={loading}
          loadingMore={loadingMore}
          deleting={deleting}
          confirming={confirming && selected.size > 0}
          expanded={expanded}
          selected={selected}
          filters={{ aiFilter, profileId, groupId }}
          keywordText={keywordText}
          config={config}
          onAiFilter={setAiFilter}
          onProfile={setProfileId}
          onGroup={setGroupId}
          onKeyword={setKeywordText}
          onToggleSelected={(id) => toggle(setSelected, id)}
          onToggleExpanded={(id) => toggle(setExpanded, id)}
          onSelectVisible={(all) =>
            setSelected((current) => (all ? new Set([...current, ...shownIds]) : without(current, shownIds)))
          }
          onAskDelete={() => {
            if (selected.size === 0 || deleting) return;
            setSavedError(null);
            setConfirming(true);
          }}
          onCancelDelete={() => setConfirming(false)}
          onConfirmDelete={confirmDelete}
          onLoadMore={loadMore}
        />
      )}
    </section>
  );
}
