import { describe, expect, it } from "vitest";
import type { Config, Group, RecentMatch, RuntimeSnapshot, SlotView, SourceDetail, UntrackedHeartbeat } from "../data/types";
import {
  RECORDED_ONLY_TEXT,
  dashboardSummary,
  joinParts,
  latestMatch,
  latestMatchMeta,
  readMatchTime,
  slotMatchCount,
  summaryTiles,
  untrackedTelegram,
} from "./dashboard";

const NOW = 1_700_000_000_000;
const MIN = 60_000;

const source = (extra: Partial<SourceDetail>): SourceDetail => ({ keywords: [], negativeKeywords: [], ...extra });

let n = 0;
const slot = (status: SlotView["status"], extra: Partial<SlotView> = {}): SlotView => {
  n += 1;
  return {
    slot: n,
    groupId: `g${n}`,
    name: `Group ${n}`,
    url: `https://web.telegram.org/k/#@g${n}`,
    sourceKind: "telegram",
    monitorTarget: `#@g${n}`,
    browser: "chrome",
    status,
    detail: "",
    standby: status === "standby",
    lastOpenedAt: null,
    lastHeartbeatAt: status === "active" ? NOW - 10_000 : null,
    source: null,
    control: null,
    ...extra,
  };
};

const runtime = (slots: SlotView[], untracked: UntrackedHeartbeat[] = []): RuntimeSnapshot => ({
  slots,
  untracked,
  extensionInstances: [],
  apiServer: { running: true, port: 17872, error: null },
  pendingPairing: null,
  effectiveLimit: 18,
  activeCount: slots.length,
  generatedAt: NOW,
});

const group = (id: string, url: string, src?: string): Group => ({ id, name: id, url, source: src, createdAt: 0 });
const config = (groups: Group[]): Config => ({ groups }) as Config;

const tiles = (slots: SlotView[], groups: Group[] = []) => summaryTiles(dashboardSummary(runtime(slots), config(groups)));

describe("the Dashboard tiles", () => {
  it("no Telegram slot at all", () => {
    const t = tiles([slot("active", { sourceKind: "facebook" })]);
    expect(t.monitoring).toEqual({ label: "Monitoring now", value: "0/0", tone: "warm", meta: "No active workspace slots yet" });
    expect(t.matches).toEqual({ label: "Matches captured", value: "0", tone: "warm", meta: "No matches reported yet" });
    expect(t.configured).toMatchObject({ value: "0", tone: null, meta: "Add Telegram groups" });
  });

  it("every Telegram slot on standby", () => {
    const t = tiles([slot("standby"), slot("standby")]);
    expect(t.monitoring).toMatchObject({ value: "0/0", tone: "warm", meta: "All configured Telegram groups are on standby" });
  });

  it("a stale and an unconfirmed slot beside a confirmed one", () => {
    const t = tiles([
      slot("active"),
      slot("active", { lastHeartbeatAt: NOW - 3 * MIN }),
      slot("never_opened"),
    ]);
    expect(t.monitoring).toEqual({ label: "Monitoring now", value: "2/3", tone: "green", meta: "1 no signal · 1 stale" });
  });

  it.each<[string, Partial<SlotView>, boolean]>([
    ["no heartbeat", { lastHeartbeatAt: null }, true],
    ["exactly 120 s old", { lastHeartbeatAt: NOW - 120_000 }, false],
    ["120.001 s old", { lastHeartbeatAt: NOW - 120_001 }, true],
  ])("an active slot with %s is stale: %j", (_name, extra, stale) => {
    expect(dashboardSummary(runtime([slot("active", extra)]), config([])).stale).toBe(stale ? 1 : 0);
  });

  it("amber while live slots are all unconfirmed, with every part named", () => {
    const t = tiles([slot("opened"), slot("opened"), slot("never_opened"), slot("standby")]);
    expect(t.monitoring).toMatchObject({ value: "0/3", tone: "amber", meta: "2 opened · 1 no signal · 1 standby" });
  });

  it("all live sources confirmed", () => {
    expect(tiles([slot("active"), slot("standby")]).monitoring.meta).toBe("All live sources confirmed");
  });

  it("counts the matches of live slots only, the list before the reported count", () => {
    const matches = (k: number): RecentMatch[] => Array.from({ length: k }, (_, i) => ({ text: `m${i}` }));
    const t = tiles([
      slot("active", { source: source({ recentMatches: matches(3) }) }),
      slot("active", { source: source({ recentMatches: [], metrics: { matchCount: 7 } }) }),
      slot("opened", { source: source({ metrics: { matchCount: 2 } }) }),
      slot("standby", { source: source({ recentMatches: matches(9) }) }),
    ]);
    expect(t.matches).toEqual({ label: "Matches captured", value: "5", tone: "green", meta: "2 Telegram groups with matches" });
  });

  it.each<[string, Partial<SourceDetail> | null, number]>([
    ["no source", null, 0],
    ["an empty list beats the reported count", { recentMatches: [], metrics: { matchCount: 7 } }, 0],
    ["the reported count", { metrics: { matchCount: 4 } }, 4],
    ["a negative count", { metrics: { matchCount: -3 } }, 0],
    ["a count that is no number", { metrics: { matchCount: "4" } }, 0],
  ])("a slot's match count: %s", (_name, src, count) => {
    expect(slotMatchCount(slot("active", { source: src ? source(src) : null }))).toBe(count);
  });

  it("one group with matches reads in the singular", () => {
    const t = tiles([slot("active", { source: source({ recentMatches: [{ text: "a" }, { text: "b" }] }) })]);
    expect(t.matches.meta).toBe("1 Telegram group with matches");
  });

  it("counts configured Telegram groups, by source or by address", () => {
    const groups = [
      group("a", "https://web.telegram.org/k/#@a", "telegram"),
      group("b", "https://WEB.TELEGRAM.ORG/a/#-100"),
      group("c", "https://facebook.com/groups/1", "facebook"),
      group("d", "https://example.org/"),
    ];
    expect(tiles([slot("standby")], groups).configured).toEqual({
      label: "Telegram groups configured",
      value: "2",
      tone: null,
      meta: "2 Telegram · 1 standby",
    });
    expect(tiles([], groups).configured.meta).toBe("2 Telegram");
  });

  it("joins parts and shows a dash when none is left", () => {
    expect(joinParts(["a", "", null, false, "b"])).toBe("a · b");
    expect(joinParts([null, ""])).toBe("—");
  });
});

describe("the last match", () => {
  it.each<[unknown, number | null]>([
    [1_700_000_000, 1_700_000_000_000],
    [1_700_000_000_123, 1_700_000_000_123],
    ["2024-05-01T10:00:00Z", Date.parse("2024-05-01T10:00:00Z")],
    [0, null],
    ["", null],
    ["not a date", null],
    // A number text is no date text (the page's parser would read "0" as the year 2000).
    ["0", null],
    ["5", null],
    [Number.POSITIVE_INFINITY, null],
    [true, null],
    [null, null],
  ])("reads the time %j as %j", (value, time) => {
    expect(readMatchTime(value)).toBe(time);
  });

  it("takes the strictly newest match with text, `at` before `time`, the slot's last match time as fallback", () => {
    const r = runtime([
      slot("active", {
        name: "Berlin",
        source: source({
          metrics: { lastMatchAt: NOW - 5 * MIN },
          recentMatches: [
            { text: "   ", at: NOW - 1_000 }, // blank: skipped
            { text: " older ", keyword: "rent", at: new Date(NOW - 20 * MIN).toISOString(), time: NOW },
            { text: "no own time", keyword: " studio " }, // the fallback: 5 minutes
          ],
        }),
      }),
      slot("active", {
        name: "Lisbon",
        source: source({ recentMatches: [{ text: "tie", keyword: "sea", time: (NOW - 5 * MIN) / 1000 }] }),
      }),
      slot("standby", { name: "Parked", source: source({ recentMatches: [{ text: "newest but on standby", at: NOW }] }) }),
    ]);
    const latest = latestMatch(r);
    expect(latest).toEqual({ time: NOW - 5 * MIN, keyword: "studio", groupName: "Berlin", text: "no own time" });
    expect(latestMatchMeta(latest!, NOW)).toBe("5m · studio · Berlin");
  });

  it("falls back to a slot's last match time when no match has text", () => {
    const r = runtime([
      slot("active", { name: "A", source: source({ metrics: { lastMatchAt: NOW - 2 * MIN }, recentMatches: [{ at: NOW }] }) }),
      slot("active", { name: "B", source: source({ metrics: { lastMatchAt: new Date(NOW - MIN).toISOString() } }) }),
    ]);
    const latest = latestMatch(r);
    expect(latest).toEqual({ time: NOW - MIN, keyword: null, groupName: "B", text: RECORDED_ONLY_TEXT });
    expect(latestMatchMeta(latest!, NOW)).toBe("1m · B");
  });

  it("measures the age against the snapshot, not the clock", () => {
    expect(latestMatchMeta({ time: NOW - 2_000, keyword: "k", groupName: "G", text: "t" }, NOW)).toBe("just now · k · G");
  });

  it("finds nothing without match times", () => {
    expect(latestMatch(runtime([slot("active", { source: source({ recentMatches: [{ text: "x" }] }) })]))).toBeNull();
  });
});

describe("untracked monitoring", () => {
  it("keeps the five newest Telegram entries, oldest first", () => {
    const entries = Array.from({ length: 8 }, (_, i) => ({
      atMs: NOW - (8 - i) * MIN,
      groupUrl: `u${i}`,
      groupName: `n${i}`,
      source: i === 6 ? "Telegram" : "telegram",
      status: "active",
      message: null,
    }));
    expect(untrackedTelegram(entries).map((e) => e.groupName)).toEqual(["n2", "n3", "n4", "n5", "n7"]);
  });
});
