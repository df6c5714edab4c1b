// The report behind the Reports screen's Overview and its exports: the range,
// day or week buckets, the busiest bucket, top groups and keywords, sources
// and the CSV rows, all derived from the saved matches of one query.
//
// Dates are calendar dates in local time: days and weeks are stepped with the
// date fields, never with fixed 24-hour steps, so a range across a
// daylight-saving change neither skips nor repeats a date.
import type { ReportMatchesResult } from "../data/types";

export const MAX_RANGE_DAYS = 112;
export const OVERVIEW_LIMIT = 500;
export const SAVED_PAGE = 100;

export const RANGE_PRESETS: ReadonlyArray<{ label: string; days: number }> = [
  { label: "1d", days: 1 },
  { label: "1w", days: 7 },
  { label: "2w", days: 14 },
  { label: "4w", days: 28 },
  { label: "8w", days: 56 },
  { label: "16w", days: 112 },
];

const UNKNOWN_GROUP = "(unknown card)";
const NO_KEYWORD = "(no keyword)";

export const EMPTY_REPORT_ANSWER: ReportMatchesResult = {
  summary: { all: 0, reviewed: 0, strong: 0, maybe: 0, weak: 0, reject: 0, unreviewed: 0, failed: 0 },
  rows: [],
  hasMore: false,
};

export type BucketMode = "day" | "week";

export interface ChartBucket {
  key: string;
  label: string;
  shortLabel: string;
  count: number;
}

export interface NamedCount {
  name: string;
  count: number;
}

export interface SourceCount {
  kind: string;
  count: number;
}

export interface ReportRow {
  day: string;
  platform: string;
  group: string;
  keyword: string;
  count: number;
}

export interface ReportModel {
  selectedDays: number;
  rangeLabel: string;
  fromLabel: string;
  toLabel: string;
  bucketMode: BucketMode;
  chartTitle: string;
  chartBuckets: ChartBucket[];
  busiestBucket: ChartBucket | null;
  topGroups: NamedCount[];
  topKeywords: NamedCount[];
  groupCount: number;
  keywordCount: number;
  sources: SourceCount[];
  rows: ReportRow[];
  total: number;
}

// A finite number to the nearest whole day between 1 and 112; anything else 1.
export function normaliseRange(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  return Math.min(MAX_RANGE_DAYS, Math.max(1, Math.round(value)));
}

// Local midnight of the day `offset` calendar days after the day of `ms`.
function localDay(ms: number, offset = 0): Date {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset);
}

// The local midnight that begins the first day of a range ending today.
export function rangeStartMs(now: number, days: number): number {
  return localDay(now, -(normaliseRange(days) - 1)).getTime();
}

export function rangeLabel(days: number): string {
  if (days === 1) return "Today";
  if (days === 7) return "Last 7 days";
  if (days % 7 === 0) return `Last ${days / 7} weeks`;
  return `Last ${days} days`;
}

const pad = (n: number, width = 2) => String(n).padStart(width, "0");

// The local date as YYYY-MM-DD.
export function dateKey(ms: number): string {
  const d = new Date(ms);
  return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function shortDate(ms: number): string {
  return new Date(ms).toLocaleDateString(undefined, { month: "short", day: "numeric" });
}

export function shortWeekday(ms: number): string {
  return new Date(ms).toLocaleDateString(undefined, { weekday: "short" });
}

// The short range of an export's file name: weeks for a whole number of
// weeks beyond one day, else days.
export function shortRange(days: number): string {
  return days > 1 && days % 7 === 0 ? `${days / 7}w` : `${days}d`;
}

interface Entry {
  atMs: number;
  groupName: string;
  keyword: string;
  sourceKind: string;
}

function entriesOf(answer: ReportMatchesResult): Entry[] {
  return answer.rows
    .filter((row) => row.sourceKind === "telegram")
    .map((row) => ({
      atMs: row.lastSeenMs,
      groupName: (row.groupName ?? "").trim() || (row.groupId ?? "") || UNKNOWN_GROUP,
      keyword: (row.matchedKeyword ?? "").trim() || NO_KEYWORD,
      sourceKind: "telegram",
    }))
    .sort((a, b) => b.atMs - a.atMs);
}

function dayBuckets(entries: Entry[], startMs: number, days: number): ChartBucket[] {
  const counts = new Map<string, number>();
  for (const e of entries) counts.set(dateKey(e.atMs), (counts.get(dateKey(e.atMs)) ?? 0) + 1);
  return Array.from({ length: days }, (_, i) => {
    const day = localDay(startMs, i).getTime();
    const key = dateKey(day);
    return { key, label: shortDate(day), shortLabel: shortWeekday(day), count: counts.get(key) ?? 0 };
  });
}

function weekBuckets(entries: Entry[], startMs: number, days: number, now: number): ChartBucket[] {
  return Array.from({ length: Math.max(1, Math.ceil(days / 7)) }, (_, i) => {
    const start = localDay(startMs, 7 * i).getTime();
    const end = Math.min(localDay(startMs, 7 * (i + 1)).getTime() - 1, now);
    return {
      key: `${dateKey(start)}:${dateKey(end)}`,
      label: `${shortDate(start)} – ${shortDate(end)}`,
      shortLabel: `W${i + 1}`,
      count: entries.filter((e) => start <= e.atMs && e.atMs <= end).length,
    };
  });
}

// The earliest bucket with the highest count; none when every count is 0.
function busiest(buckets: ChartBucket[]): ChartBucket | null {
  let best: ChartBucket | null = null;
  for (const b of buckets) if (b.count > (best?.count ?? 0)) best = b;
  return best;
}

// Counts by name, highest first; equal counts keep the order in which the
// names first occur (the entries are newest first).
function countBy(names: string[]): NamedCount[] {
  const counts = new Map<string, number>();
  for (const raw of names) {
    const name = raw.trim();
    if (name) counts.set(name, (counts.get(name) ?? 0) + 1);
  }
  return Array.from(counts, ([name, count]) => ({ name, count })).sort((a, b) => b.count - a.count);
}

function csvRows(entries: Entry[]): ReportRow[] {
  const groups = new Map<string, ReportRow>();
  for (const e of entries) {
    const day = dateKey(e.atMs);
    // The parts are encoded as a JSON list, so no text inside a group name or
    // keyword can make two different rows share a key.
    const key = JSON.stringify([day, e.sourceKind, e.groupName, e.keyword]);
    const row = groups.get(key);
    if (row) row.count += 1;
    else groups.set(key, { day, platform: e.sourceKind, group: e.groupName, keyword: e.keyword || NO_KEYWORD, count: 1 });
  }
  const collate = new Intl.Collator().compare;
  return Array.from(groups.values()).sort(
    (a, b) =>
      collate(a.day, b.day) || collate(a.platform, b.platform) || collate(a.group, b.group) || collate(a.keyword, b.keyword),
  );
}

export function buildReportModel(answer: ReportMatchesResult, range: number, now: number): ReportModel {
  const days = normaliseRange(range);
  const startMs = rangeStartMs(now, days);
  const entries = entriesOf(answer).filter((e) => startMs <= e.atMs && e.atMs <= now);
  const bucketMode: BucketMode = days <= 14 ? "day" : "week";
  const chartBuckets = bucketMode === "day" ? dayBuckets(entries, startMs, days) : weekBuckets(entries, startMs, days, now);
  const topGroups = countBy(entries.map((e) => e.groupName));
  const topKeywords = countBy(entries.map((e) => e.keyword));
  return {
    selectedDays: days,
    rangeLabel: rangeLabel(days),
    fromLabel: shortDate(startMs),
    toLabel: shortDate(now),
    bucketMode,
    chartTitle: bucketMode === "day" ? "Matches by day" : "Matches by week",
    chartBuckets,
    busiestBucket: busiest(chartBuckets),
    topGroups,
    topKeywords,
    groupCount: topGroups.length,
    keywordCount: topKeywords.length,
    sources: countBy(entries.map((e) => e.sourceKind)).map(({ name, count }) => ({ kind: name, count })),
    rows: csvRows(entries),
    total: answer.summary.all,
  };
}
