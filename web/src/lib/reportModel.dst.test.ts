// Ranges across a daylight-saving change, in zones that have one. Node reads
// TZ again whenever it is assigned, so each case runs in its own zone.
import { afterAll, describe, expect, it } from "vitest";
import type { ReportMatchesResult, ReportMatchRow } from "../data/types";
import { buildReportModel, dateKey, EMPTY_REPORT_ANSWER, rangeStartMs } from "./reportModel";

const originalZone = process.env.TZ;
afterAll(() => {
  if (originalZone === undefined) delete process.env.TZ;
  else process.env.TZ = originalZone;
});

// The day after which `date` (YYYY-MM-DD) follows, by the calendar alone.
const nextDate = (date: string) => {
  const [y, m, d] = date.split("-").map(Number);
  return new Date(Date.UTC(y, m - 1, d + 1)).toISOString().slice(0, 10);
};

const savedAt = (lastSeenMs: number) => ({ sourceKind: "telegram", groupName: "G", matchedKeyword: "k", lastSeenMs }) as ReportMatchRow;
const result = (rows: ReportMatchRow[]): ReportMatchesResult => ({ summary: { ...EMPTY_REPORT_ANSWER.summary, all: rows.length }, rows, hasMore: false });

// Late evening after a change back to standard time, and just after
// midnight after a change to summer time: where 24-hour steps from now
// land on the wrong date.
const CASES: Array<[zone: string, localTime: string]> = [
  ["Europe/Berlin", "2025-10-29 23:30"],
  ["Europe/Berlin", "2025-04-02 00:30"],
  ["America/New_York", "2025-11-05 23:30"],
  ["America/New_York", "2025-03-12 00:30"],
  ["Australia/Sydney", "2025-04-09 23:30"],
  ["Australia/Sydney", "2025-10-08 00:30"],
];

describe.each(CASES)("in %s at %s", (zone, localTime) => {
  const [y, month, d, hour, minute] = localTime.split(/[- :]/).map(Number);
  const m = month - 1;
  const inZone = () => {
    process.env.TZ = zone;
    expect(new Date(2025, 0, 15).getTimezoneOffset()).not.toBe(new Date(2025, 6, 15).getTimezoneOffset());
    return new Date(y, m, d, hour, minute).getTime();
  };

  it("keeps every date of a 14-day range once, each day bucket from midnight to midnight", () => {
    const now = inZone();
    const start = rangeStartMs(now, 14);
    expect(new Date(start).getHours()).toBe(0);
    // Two matches on every day of the range: just after its midnight and just before the next.
    const rows: ReportMatchRow[] = [];
    for (let i = 0; i < 14; i += 1) {
      rows.push(savedAt(new Date(y, m, d - 13 + i, 0, 10).getTime()));
      rows.push(savedAt(Math.min(now, new Date(y, m, d - 13 + i, 23, 20).getTime())));
    }
    const model = buildReportModel(result(rows), 14, now);
    const keys = model.chartBuckets.map((b) => b.key);
    expect(keys[0]).toBe(dateKey(start));
    expect(keys[13]).toBe(dateKey(now));
    for (let i = 1; i < keys.length; i += 1) expect(keys[i]).toBe(nextDate(keys[i - 1]));
    expect(model.chartBuckets.map((b) => b.count)).toEqual(Array(14).fill(2));
  });

  it("keeps weeks contiguous at local midnights seven dates apart", () => {
    const now = inZone();
    const start = rangeStartMs(now, 28);
    const rows = Array.from({ length: 28 }, (_, i) => savedAt(new Date(y, m, d - 27 + i, 0, 15).getTime()));
    const model = buildReportModel(result(rows), 28, now);
    const starts = model.chartBuckets.map((b) => b.key.split(":")[0]);
    expect(starts[0]).toBe(dateKey(start));
    for (let i = 1; i < starts.length; i += 1) {
      let expected = starts[i - 1];
      for (let k = 0; k < 7; k += 1) expected = nextDate(expected);
      expect(starts[i]).toBe(expected);
      expect(nextDate(model.chartBuckets[i - 1].key.split(":")[1])).toBe(starts[i]);
    }
    expect(model.chartBuckets.map((b) => b.count)).toEqual([7, 7, 7, 7]);
  });
});
