// Saved matches in preview mode: one row per post of the sample runtime
// picture, filtered, counted and paged as the report query does.
import type {
  QueryReportMatchesInput,
  ReportMatchesResult,
  ReportMatchesSummary,
  ReportMatchRow,
  RuntimeSnapshot,
} from "../data/types";
import type { PreviewState } from "./state";
import { trimmed } from "./text";

const DECISIONS: Array<[string, number] | null> = [["strong", 88], ["maybe", 66], null, ["reject", 12]];

const AI_NONE = {
  aiReviewId: null,
  aiStatus: null,
  aiDecision: null,
  aiScore: null,
  aiConfidence: null,
  aiReason: null,
  aiProfileId: null,
  aiProviderId: null,
  aiModelId: null,
  aiPromptVersion: null,
  aiReviewedAtMs: null,
};

function postTime(value: unknown): number {
  const ms = typeof value === "number" ? value : Date.parse(String(value));
  return Number.isFinite(ms) ? ms : 0;
}

export function sampleReportRows(runtime: RuntimeSnapshot): ReportMatchRow[] {
  const rows: ReportMatchRow[] = [];
  for (const slot of runtime.slots) {
    (slot.source?.recentMatches ?? []).forEach((post, position) => {
      const at = postTime(post.at ?? post.time);
      const review = DECISIONS[position % DECISIONS.length];
      rows.push({
        sourceItemId: `${slot.groupId}:${String(post.messageId ?? post.id)}`,
        sourceKind: slot.sourceKind ?? "telegram",
        groupId: slot.groupId,
        groupName: slot.name,
        slot: slot.slot,
        text: post.text ?? null,
        link: post.link ?? null,
        matchedKeyword: post.keyword ?? null,
        firstSeenMs: at,
        lastSeenMs: at,
        seenCount: 1,
        ...(review
          ? {
              aiReviewId: `review_demo_${slot.groupId}_${position}`,
              aiStatus: "reviewed",
              aiDecision: review[0],
              aiScore: review[1],
              aiConfidence: "medium",
              aiReason: `Preview ${review[0]} match from saved local history.`,
              aiProfileId: "profile_default",
              aiProviderId: "preview-provider",
              aiModelId: "preview-model",
              aiPromptVersion: "candidateReview.v1",
              aiReviewedAtMs: at + 1000,
            }
          : AI_NONE),
      });
    });
  }
  return rows;
}

const given = (value: string | null | undefined) => value !== null && value !== undefined && value !== "";
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function keptByAiFilter(row: ReportMatchRow, filter: string): boolean {
  const reviewed = row.aiStatus === "reviewed";
  switch (filter) {
    case "reviewed":
      return reviewed;
    case "strong":
    case "maybe":
    case "weak":
    case "reject":
      return reviewed && row.aiDecision === filter;
    case "strongMaybe":
      return reviewed && (row.aiDecision === "strong" || row.aiDecision === "maybe");
    case "unreviewed":
      return row.aiReviewId === null;
    case "failed":
      return row.aiStatus === "failed";
    default:
      return true;
  }
}

export function queryReportRows(
  state: PreviewState,
  runtime: RuntimeSnapshot,
  input: QueryReportMatchesInput | null | undefined,
): ReportMatchesResult {
  const q = input ?? {};
  const profileId = trimmed(q.profileId);
  const keyword = trimmed(q.keyword).toLowerCase();
  const rows = sampleReportRows(runtime)
    .filter((r) => !state.deleted.has(r.sourceItemId))
    .map((r) => (profileId && r.aiReviewId !== null && r.aiProfileId !== profileId ? { ...r, ...AI_NONE } : r))
    .filter(
      (r) =>
        (!given(q.sourceKind) || r.sourceKind === q.sourceKind) &&
        (!given(q.groupId) || r.groupId === q.groupId) &&
        (!isNumber(q.fromMs) || q.fromMs <= r.lastSeenMs) &&
        (!isNumber(q.toMs) || r.lastSeenMs <= q.toMs) &&
        (!keyword || `${r.matchedKeyword ?? ""} ${r.text ?? ""}`.toLowerCase().includes(keyword)),
    )
    .sort((a, b) => b.lastSeenMs - a.lastSeenMs);

  const reviewed = rows.filter((r) => r.aiStatus === "reviewed");
  const decided = (d: string) => reviewed.filter((r) => r.aiDecision === d).length;
  const summary: ReportMatchesSummary = {
    all: rows.length,
    reviewed: reviewed.length,
    strong: decided("strong"),
    maybe: decided("maybe"),
    weak: decided("weak"),
    reject: decided("reject"),
    unreviewed: rows.filter((r) => r.aiReviewId === null).length,
    failed: rows.filter((r) => r.aiStatus === "failed").length,
  };

  const kept = rows.filter((r) => keptByAiFilter(r, trimmed(q.aiFilter)));
  const limit = isNumber(q.limit) ? Math.min(500, Math.max(1, q.limit)) : 100;
  const offset = isNumber(q.offset) ? Math.max(0, q.offset) : 0;
  return { summary, rows: kept.slice(offset, offset + limit), hasMore: offset + limit < kept.length };
}

export function deleteReportRows(state: PreviewState, ids: unknown): { deletedCount: number } {
  const distinct = new Set(Array.isArray(ids) ? ids.map(String) : []);
  for (const id of distinct) state.deleted.add(id);
  return { deletedCount: distinct.size };
}
