import { describe, expect, it } from "vitest";
import type { RecentMatch, SlotView } from "../data/types";
import { liveMatchSignature, overviewQuery, savedQuery } from "./reportQueries";

const NOW = new Date(2025, 2, 20, 15, 0).getTime();
const MIDNIGHT_6_DAYS_AGO = new Date(2025, 2, 14).getTime();

describe("queries", () => {
  it("asks for the range's first 500 Telegram matches with every AI verdict, keys in order", () => {
    const q = overviewQuery(7, NOW);
    expect(Object.entries(q)).toEqual([
      ["aiFilter", "all"],
      ["profileId", null],
      ["sourceKind", "telegram"],
      ["groupId", null],
      ["keyword", null],
      ["fromMs", MIDNIGHT_6_DAYS_AGO],
      ["toMs", NOW],
      ["limit", 500],
      ["offset", 0],
    ]);
  });

  it.each([
    [{ aiFilter: "all", profileId: "", groupId: "", keyword: "  " }, 0, { profileId: null, groupId: null, keyword: null }],
    [
      { aiFilter: "strongMaybe", profileId: "profile_default", groupId: "g2", keyword: "  studio " },
      100,
      { profileId: "profile_default", groupId: "g2", keyword: "studio" },
    ],
  ] as const)("asks for a page of saved matches with the chosen filters (%j, offset %i)", (filters, offset, expected) => {
    const q = savedQuery(7, filters, NOW, offset);
    expect(Object.keys(q)).toEqual(["aiFilter", "profileId", "sourceKind", "groupId", "keyword", "fromMs", "toMs", "limit", "offset"]);
    expect(q).toEqual({
      aiFilter: filters.aiFilter,
      sourceKind: "telegram",
      fromMs: MIDNIGHT_6_DAYS_AGO,
      toMs: NOW,
      limit: 100,
      offset,
      ...expected,
    });
  });
});

function slot(groupId: string, recentMatches: RecentMatch[], extra: Partial<SlotView> = {}): SlotView {
  return {
    slot: 1,
    groupId,
    name: groupId,
    url: "https://web.telegram.org/k/#@x",
    sourceKind: "telegram",
    monitorTarget: null,
    browser: "chrome",
    status: "active",
    detail: "",
    standby: false,
    lastOpenedAt: null,
    lastHeartbeatAt: 1,
    source: { keywords: [], negativeKeywords: [], metrics: { matchCount: recentMatches.length }, recentMatches },
    control: null,
    ...extra,
  };
}

const match = (id: number, extra: Partial<RecentMatch> = {}): RecentMatch => ({ id, at: `2025-03-20T10:0${id % 10}:00Z`, text: "t", ...extra });

describe("live-match signature", () => {
  it("writes each Telegram slot's matches and counts", () => {
    expect(
      liveMatchSignature([
        slot("g1", [match(1, { aiReviewStatus: "reviewed", aiScore: 80, aiDecision: "strong", aiReviewedAtMs: 5 }), match(2)]),
        slot("g2", [], { source: null }),
      ]),
    ).toBe("g1:2::2:1,2025-03-20T10:01:00Z,reviewed,80,strong,5;2,2025-03-20T10:02:00Z,,,,|g2:::0:");
  });

  const base = [slot("g1", [match(1), match(2)]), slot("fb", [match(9)], { sourceKind: "facebook" })];
  const changed = (slots: SlotView[]) => liveMatchSignature(slots) !== liveMatchSignature(base);

  it.each<[string, SlotView[], boolean]>([
    ["a new match", [slot("g1", [match(3), match(1), match(2)]), base[1]], true],
    ["a verdict", [slot("g1", [match(1, { aiDecision: "maybe" }), match(2)]), base[1]], true],
    ["a new count", [slot("g1", [match(1), match(2)], { source: { ...base[0].source!, metrics: { matchCount: 9 } } }), base[1]], true],
    ["a heartbeat", [{ ...base[0], lastHeartbeatAt: 99 }, base[1]], false],
    ["another text", [slot("g1", [match(1, { text: "edited" }), match(2)]), base[1]], false],
    ["a match of another source", [base[0], slot("fb", [match(9), match(10)], { sourceKind: "facebook" })], false],
  ])("%s changes it: %s", (_what, slots, expected) => {
    expect(changed(slots)).toBe(expected);
  });
});
