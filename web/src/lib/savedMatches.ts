// How one saved match reads in the Saved candidates list: its text preview,
// AI badge, facts and selection label, and the texts of the list's actions.
import type { ReportMatchRow } from "../data/types";

export const TEXT_PREVIEW_CHARS = 360;

export interface MatchText {
  text: string;
  // True when the text is longer than the preview and offers the toggle.
  long: boolean;
}

// The trimmed text, cut to 360 characters (never inside a character) with
// "…" unless expanded.
export function matchText(text: string | null | undefined, expanded: boolean): MatchText {
  const full = (text ?? "").trim();
  if (!full) return { text: "No message text saved.", long: false };
  const chars = Array.from(full);
  if (chars.length <= TEXT_PREVIEW_CHARS) return { text: full, long: false };
  return { text: expanded ? full : `${chars.slice(0, TEXT_PREVIEW_CHARS).join("").trimEnd()}…`, long: true };
}

export function aiBadge(row: Pick<ReportMatchRow, "aiStatus" | "aiDecision" | "aiScore">): { className: string; text: string } {
  if (row.aiStatus === "failed") return { className: "saved-ai-badge saved-ai-failed", text: "AI failed" };
  if (row.aiStatus === "reviewed") {
    const decision = row.aiDecision || "reviewed";
    const score = typeof row.aiScore === "number" ? `${row.aiScore} ` : "";
    return { className: `saved-ai-badge saved-ai-${decision}`, text: `AI ${score}${decision}` };
  }
  return { className: "saved-ai-badge saved-ai-unreviewed", text: "Unreviewed" };
}

export function sourceLabel(kind: string): string {
  return kind === "telegram" ? "Telegram" : kind;
}

// The facts under the text: source, group and, past one sighting, the count.
export function matchFacts(row: Pick<ReportMatchRow, "sourceKind" | "groupName" | "groupId" | "seenCount">): string[] {
  const facts = [sourceLabel(row.sourceKind), row.groupName || row.groupId];
  if (row.seenCount > 1) facts.push(`${row.seenCount} seen`);
  return facts;
}

export function selectLabel(row: Pick<ReportMatchRow, "matchedKeyword" | "sourceItemId">): string {
  return `Select saved match ${row.matchedKeyword || row.sourceItemId}`;
}

export function matchTime(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

export function shownStatus(loading: boolean, shown: number, hasMore: boolean): string {
  if (loading) return "Loading…";
  return `${shown} shown${hasMore ? "+" : ""}`;
}

export function deletedNotice(count: number): string {
  return `Deleted ${count} saved match${count === 1 ? "" : "es"}.`;
}

export const NOTHING_DELETED = "No selected matches were deleted. Refresh Reports and try again.";

// The period line under the head.
export function periodLine(fromLabel: string, toLabel: string, total: number, rangeLabel: string): string {
  return `${fromLabel} – ${toLabel} · ${total} Telegram candidate${total === 1 ? "" : "s"} in ${rangeLabel.toLowerCase()}`;
}

// The message of a failure: an error's message, else the thrown value's text
// (a desktop command rejects with its sentence).
export function failureMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
