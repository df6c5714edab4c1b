// What the Reports screen asks the history for, and when: the two queries
// with their argument keys in a fixed order, the AI filters of the saved
// view, and the live-match signature whose change means "query again".
import type { QueryReportMatchesInput, ReportMatchesSummary, SlotView } from "../data/types";
import { telegramSlots } from "./display";
import { OVERVIEW_LIMIT, rangeStartMs, SAVED_PAGE } from "./reportModel";

export type AiFilterId =
  | "all"
  | "reviewed"
  | "strong"
  | "maybe"
  | "strongMaybe"
  | "weak"
  | "reject"
  | "unreviewed"
  | "failed";

export const AI_FILTERS: ReadonlyArray<{ id: AiFilterId; label: string; count: (s: ReportMatchesSummary) => number }> = [
  { id: "all", label: "All", count: (s) => s.all },
  { id: "reviewed", label: "Reviewed", count: (s) => s.reviewed },
  { id: "strong", label: "Strong", count: (s) => s.strong },
  { id: "maybe", label: "Maybe", count: (s) => s.maybe },
  { id: "strongMaybe", label: "Strong + maybe", count: (s) => s.strong + s.maybe },
  { id: "weak", label: "Weak", count: (s) => s.weak },
  { id: "reject", label: "Reject", count: (s) => s.reject },
  { id: "unreviewed", label: "Unreviewed", count: (s) => s.unreviewed },
  { id: "failed", label: "Failed", count: (s) => s.failed },
];

export function overviewQuery(days: number, now: number): QueryReportMatchesInput {
  return {
    aiFilter: "all",
    profileId: null,
    sourceKind: "telegram",
    groupId: null,
    keyword: null,
    fromMs: rangeStartMs(now, days),
    toMs: now,
    limit: OVERVIEW_LIMIT,
    offset: 0,
  };
}

export interface SavedFilters {
  aiFilter: AiFilterId;
  profileId: string; // empty: every profile
  groupId: string; // empty: every group
  keyword: string;
}

export function savedQuery(days: number, filters: SavedFilters, now: number, offset = 0): QueryReportMatchesInput {
  const keyword = filters.keyword.trim();
  return {
    aiFilter: filters.aiFilter,
    profileId: filters.profileId || null,
    sourceKind: "telegram",
    groupId: filters.groupId || null,
    keyword: keyword || null,
    fromMs: rangeStartMs(now, days),
    toMs: now,
    limit: SAVED_PAGE,
    offset,
  };
}

const part = (value: unknown) => (value === null || value === undefined ? "" : String(value));

// Changes whenever the extension reports a new match, verdict or count for a
// Telegram slot.
export function liveMatchSignature(slots: SlotView[]): string {
  return telegramSlots(slots)
    .map((slot) => {
      const metrics = slot.source?.metrics ?? {};
      const matches = slot.source?.recentMatches ?? [];
      const recent = matches
        .slice(0, 10)
        .map((m) => [m.id, m.at, m.aiReviewStatus, m.aiScore, m.aiDecision, m.aiReviewedAtMs].map(part).join(","))
        .join(";");
      return [slot.groupId, part(metrics.matchCount), part(metrics.lastMatchAt), String(matches.length), recent].join(":");
    })
    .join("|");
}
