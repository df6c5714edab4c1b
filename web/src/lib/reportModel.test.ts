import { describe, expect, it } from "vitest";
import type { ReportMatchRow, ReportMatchesResult } from "../data/types";
import { buildReportModel, dateKey, normaliseRange, rangeLabel, rangeStartMs } from "./reportModel";

// Thursday 20 March 2025, 15:00 local time.
const NOW = new Date(2025, 2, 20, 15, 0).getTime();
const at = (day: number, hour = 12, month = 2) => new Date(2025, month, day, hour, 0).getTime();

function row(lastSeenMs: number, groupName: string | null, matchedKeyword: string | null, extra: Partial<ReportMatchRow> = {}): ReportMatchRow {
  return {
    sourceItemId: `id-${lastSeenMs}-${groupName}-${matchedKeyword}`,
    sourceKind: "telegram",
    groupId: "g1",
    groupName,
    slot: 1,
    text: "post text that never reaches the report",
    link: null,
    matchedKeyword,
    firstSeenMs: lastSeenMs,
    lastSeenMs,
    seenCount: 1,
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
    ...extra,
  };
}

function answer(rows: ReportMatchRow[], all = rows.length): ReportMatchesResult {
  return { summary: { all, reviewed: 0, strong: 0, maybe: 0, weak: 0, reject: 0, unreviewed: all, failed: 0 }, rows, hasMore: false };
}

describe("range rules", () => {
  it.each<[unknown, number]>([
    [0, 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
    ["3", 1],
    [undefined, 1],
    [-4, 1],
    [14.4, 14],
    [14.5, 15],
    [112, 112],
    [113, 112],
  ])("normalises %s to %i days", (value, days) => {
    expect(normaliseRange(value)).toBe(days);
  });

  it.each<[number, string]>([
    [1, "Today"],
    [7, "Last 7 days"],
    [14, "Last 2 weeks"],
    [112, "Last 16 weeks"],
    [10, "Last 10 days"],
    [15, "Last 15 days"],
  ])("labels %i days %s", (days, label) => {
    expect(rangeLabel(days)).toBe(label);
  });

  it("starts a range at the local midnight of its first day", () => {
    expect(rangeStartMs(NOW, 1)).toBe(new Date(2025, 2, 20).getTime());
    expect(rangeStartMs(NOW, 7)).toBe(new Date(2025, 2, 14).getTime());
    expect(rangeStartMs(NOW, 112)).toBe(new Date(2024, 10, 29).getTime());
  });
});

describe("buckets", () => {
  it.each<[number, "day" | "week", number, string]>([
    [1, "day", 1, "Matches by day"],
    [14, "day", 14, "Matches by day"],
    [15, "week", 3, "Matches by week"],
    [28, "week", 4, "Matches by week"],
    [112, "week", 16, "Matches by week"],
  ])("%i days give %s buckets, %i of them", (days, mode, count, title) => {
    const model = buildReportModel(answer([]), days, NOW);
    expect(model.bucketMode).toBe(mode);
    expect(model.chartBuckets).toHaveLength(count);
    expect(model.chartTitle).toBe(title);
    expect(model.busiestBucket).toBeNull();
  });

  it("gives one day bucket per date, oldest first, labelled with weekdays", () => {
    const model = buildReportModel(answer([]), 14, NOW);
    expect(model.chartBuckets[0].key).toBe("2025-03-07");
    expect(model.chartBuckets[13].key).toBe("2025-03-20");
    const weekday = (d: number) => new Date(2025, 2, d).toLocaleDateString(undefined, { weekday: "short" });
    expect(model.chartBuckets.map((b) => b.shortLabel)).toEqual(Array.from({ length: 14 }, (_, i) => weekday(7 + i)));
  });

  it("gives weeks W1.. from the range start, the last one ending now", () => {
    const model = buildReportModel(answer([]), 15, NOW);
    expect(model.chartBuckets.map((b) => [b.key, b.shortLabel])).toEqual([
      ["2025-03-06:2025-03-12", "W1"],
      ["2025-03-13:2025-03-19", "W2"],
      ["2025-03-20:2025-03-20", "W3"],
    ]);
  });

  it("counts each match in the bucket of its local date or week", () => {
    const rows = [
      row(at(20, 0), "A", "x"),
      row(at(20, 14), "A", "x"),
      row(at(19, 23), "A", "x"),
      row(at(7, 0), "A", "x"),
      row(at(6, 23), "A", "x"), // before the 14-day range
      row(NOW + 60_000, "A", "x"), // after now
      row(at(18), "A", "x", { sourceKind: "facebook" }),
    ];
    const days = buildReportModel(answer(rows), 14, NOW);
    expect(Object.fromEntries(days.chartBuckets.filter((b) => b.count).map((b) => [b.key, b.count]))).toEqual({
      "2025-03-07": 1,
      "2025-03-19": 1,
      "2025-03-20": 2,
    });
    expect(days.busiestBucket?.key).toBe("2025-03-20");
    expect(days.total).toBe(7);

    const weeks = buildReportModel(answer(rows), 15, NOW);
    expect(weeks.chartBuckets.map((b) => b.count)).toEqual([2, 1, 2]);
  });

  it("names the earliest bucket busiest on a tie", () => {
    const model = buildReportModel(answer([row(at(18), "A", "x"), row(at(16), "A", "x"), row(at(20), "A", "x")]), 7, NOW);
    expect(model.busiestBucket?.key).toBe("2025-03-16");
  });
});

describe("top lists, sources and rows", () => {
  it("orders equal counts by first occurrence, newest first", () => {
    const rows = [
      row(at(10), "Older", "k1"),
      row(at(11), "Older", "k1"),
      row(at(12), "Older", "k1"),
      row(at(13), "Newer", "k2"),
      row(at(14), "Newer", "k2"),
      row(at(19), "Newer", "k3"),
      row(at(15), "Single", "k3"),
    ];
    const model = buildReportModel(answer(rows), 14, NOW);
    expect(model.topGroups).toEqual([
      { name: "Newer", count: 3 },
      { name: "Older", count: 3 },
      { name: "Single", count: 1 },
    ]);
    expect(model.topKeywords).toEqual([
      { name: "k1", count: 3 },
      { name: "k3", count: 2 },
      { name: "k2", count: 2 },
    ]);
    expect([model.groupCount, model.keywordCount]).toEqual([3, 3]);
    expect(model.sources).toEqual([{ kind: "telegram", count: 7 }]);
  });

  it("falls back to the group id, then to the unknown card, and counts a missing keyword", () => {
    const rows = [
      row(at(19), "  ", " ", { groupId: "g-raw" }),
      row(at(18), null, null, { groupId: "" }),
      row(at(17), " Rentals ", " studio "),
    ];
    const model = buildReportModel(answer(rows), 7, NOW);
    expect(model.topGroups.map((g) => g.name)).toEqual(["g-raw", "(unknown card)", "Rentals"]);
    expect(model.topKeywords).toEqual([
      { name: "(no keyword)", count: 2 },
      { name: "studio", count: 1 },
    ]);
  });

  it("groups the CSV rows by date, platform, group and keyword, sorted", () => {
    const rows = [
      row(at(20, 9), "b group", "x"),
      row(at(20, 10), "b group", "x"),
      row(at(20, 11), "a group", "y"),
      row(at(20, 12), "a group", "x"),
      row(at(19, 12), "z group", null),
    ];
    expect(buildReportModel(answer(rows), 7, NOW).rows).toEqual([
      { day: "2025-03-19", platform: "telegram", group: "z group", keyword: "(no keyword)", count: 1 },
      { day: "2025-03-20", platform: "telegram", group: "a group", keyword: "x", count: 1 },
      { day: "2025-03-20", platform: "telegram", group: "a group", keyword: "y", count: 1 },
      { day: "2025-03-20", platform: "telegram", group: "b group", keyword: "x", count: 2 },
    ]);
  });

  // The same characters split differently between group and keyword are two rows.
  it.each<[string, [string, string], [string, string]]>([
    ["a unit separator", ["A\x1fB", "C"], ["A", "B\x1fC"]],
    ["quotes and a comma", ['A","B', "C"], ["A", 'B","C']],
  ])("keeps two CSV rows apart when the texts hold %s", (_name, [g1, k1], [g2, k2]) => {
    const rows = [row(at(20, 9), g1, k1), row(at(20, 10), g2, k2)];
    const got = buildReportModel(answer(rows), 7, NOW).rows;
    expect(got).toHaveLength(2);
    expect(got.map((r) => [r.group, r.keyword, r.count]).sort()).toEqual(
      [
        [g1, k1, 1],
        [g2, k2, 1],
      ].sort(),
    );
  });

  it("takes the total from the summary, beyond the rows aggregated", () => {
    const model = buildReportModel(answer([row(at(20), "A", "x")], 812), 1, NOW);
    expect(model.total).toBe(812);
    expect(model.chartBuckets.map((b) => b.count)).toEqual([1]);
  });

  it("writes date keys as four-digit year, month and day", () => {
    expect(dateKey(new Date(2025, 0, 5, 23, 59).getTime())).toBe("2025-01-05");
  });
});
