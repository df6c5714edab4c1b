import { describe, expect, it } from "vitest";
import type { RecentMatch } from "../data/types";
import {
  aiBadge,
  attributedKeyword,
  captureTime,
  containsExact,
  containsHebrewAware,
  feedOrderMode,
  matchTime,
  normalizeForMatch,
  orderFeed,
  prefixVariants,
  reviewTier,
  suffixVariants,
} from "./feed";

const reviewed = (id: string, decision?: string, score?: number, extra: Partial<RecentMatch> = {}): RecentMatch => ({
  id,
  aiReviewStatus: "reviewed",
  ...(decision !== undefined ? { aiDecision: decision } : {}),
  ...(score !== undefined ? { aiScore: score } : {}),
  ...extra,
});
const ids = (matches: RecentMatch[]) => matches.map((m) => m.id);

describe("feedOrderMode", () => {
  it.each<[string | null, boolean, string]>([
    [null, false, "time"],
    [null, true, "ai"],
    ["", true, "ai"],
    ["ai", false, "ai"],
    ["time", true, "time"],
  ])("sortMode %j with review on %j gives %s", (sortMode, on, mode) => {
    expect(feedOrderMode(sortMode, on)).toBe(mode);
  });
});

describe("reviewTier", () => {
  it.each<[Partial<RecentMatch>, number]>([
    [{ aiReviewStatus: "reviewed", aiDecision: "strong" }, 0],
    [{ aiReviewStatus: "reviewed", aiDecision: "maybe" }, 1],
    [{ aiReviewStatus: "reviewed", aiDecision: "other" }, 2],
    [{ aiReviewStatus: "reviewed" }, 2],
    [{ aiReviewStatus: "queued", aiDecision: "strong" }, 2],
    [{}, 2],
    [{ aiReviewStatus: "reviewed", aiDecision: "weak" }, 3],
    [{ aiReviewStatus: "reviewed", aiDecision: "reject" }, 4],
    [{ aiReviewStatus: "failed", aiDecision: "strong" }, 5],
  ])("%j is in tier %i", (match, tier) => {
    expect(reviewTier(match)).toBe(tier);
  });
});

describe("matchTime", () => {
  const iso = "2024-05-01T10:00:00.000Z";
  const ms = Date.parse(iso);
  it.each<[string, Partial<RecentMatch>, number]>([
    ["at as a date text", { at: iso, time: 5 }, ms],
    ["unparsable at falls back to time", { at: "soon", time: 1_700_000_000_000 }, 1_700_000_000_000],
    ["time 1,700,000,000 is seconds", { time: 1_700_000_000 }, 1_700_000_000_000],
    ["time 1,700,000,000,000 is milliseconds", { time: 1_700_000_000_000 }, 1_700_000_000_000],
    ["a number text in seconds", { time: " 1700000000 " }, 1_700_000_000_000],
    ["a date text in time", { time: iso }, ms],
    ["a text that is neither a number nor a date", { time: "soon" }, 0],
    ["a number text of 0 is no date", { time: "0" }, 0],
    ["a number at is no date text either", { at: "7", time: 1_700_000_000 }, 1_700_000_000_000],
    ["nothing", {}, 0],
    ["a number at is not a date text", { at: 1_700_000_000_000 }, 0],
  ])("%s", (_name, match, time) => {
    expect(matchTime(match)).toBe(time);
  });
});

describe("captureTime", () => {
  it.each<[string, Partial<RecentMatch>, number]>([
    ["firstSeenMs first", { firstSeenMs: 3_000_000_000_000, at: "2024-05-01T10:00:00Z" }, 3_000_000_000_000],
    ["seconds in a snake_case key", { first_seen_ms: 0, captured_at_ms: 1_700_000_000 }, 1_700_000_000_000],
    ["a text value does not count", { capturedAtMs: "1700000000000", time: 1_600_000_000 }, 1_600_000_000_000],
    ["the match time before the observed time", { time: 1_600_000_000, observedAtMs: 1_700_000_000_000 }, 1_600_000_000_000],
    ["observed, then last seen", { lastSeenMs: 1_500_000_000_000, observed_at_ms: -1 }, 1_500_000_000_000],
    ["none", {}, 0],
  ])("%s", (_name, match, time) => {
    expect(captureTime(match)).toBe(time);
  });
});

describe("orderFeed", () => {
  it("ai order: tiers, scores within strong and maybe, then time, then position", () => {
    const matches: RecentMatch[] = [
      { id: "plain-old", time: 1_000 },
      reviewed("maybe-99", "maybe", 99),
      reviewed("strong-80", "strong", 80),
      { id: "failed", aiReviewStatus: "failed", time: 9_000 },
      reviewed("reject", "reject", 100),
      reviewed("strong-95", "strong", 95),
      { id: "plain-new", time: 2_000 },
      reviewed("weak", "weak", 100),
      reviewed("strong-noscore", "strong"),
      { id: "plain-tie", time: 1_000 },
    ];
    expect(ids(orderFeed(matches, "ai"))).toEqual([
      "strong-95",
      "strong-80",
      "strong-noscore",
      "maybe-99",
      "plain-new",
      "plain-old",
      "plain-tie",
      "weak",
      "reject",
      "failed",
    ]);
  });

  it("ai order: scores do not matter outside strong and maybe", () => {
    const matches = [
      reviewed("weak-low-new", "weak", 10, { time: 2_000 }),
      reviewed("weak-high-old", "weak", 90, { time: 1_000 }),
    ];
    expect(ids(orderFeed(matches, "ai"))).toEqual(["weak-low-new", "weak-high-old"]);
  });

  it("time order: every unreviewed match by capture time before the reviewed ones in ai order", () => {
    const matches: RecentMatch[] = [
      reviewed("strong-newest", "strong", 50, { time: 9_000_000_000 }),
      { id: "old", time: 1_000 },
      { id: "queued-new", aiReviewStatus: "queued", time: 5_000 },
      reviewed("maybe", "maybe", 70),
      { id: "captured-late", time: 500, firstSeenMs: 8_000_000 },
      { id: "tie", time: 1_000 },
      reviewed("strong-better", "strong", 90, { time: 1 }),
    ];
    expect(ids(orderFeed(matches, "time"))).toEqual([
      "captured-late",
      "queued-new",
      "old",
      "tie",
      "strong-better",
      "strong-newest",
      "maybe",
    ]);
  });

  it("keeps the input list as it was", () => {
    const matches = [{ id: "b", time: 1 }, { id: "a", time: 2 }];
    orderFeed(matches, "time");
    expect(ids(matches)).toEqual(["b", "a"]);
  });
});

describe("aiBadge", () => {
  it.each<[string, Partial<RecentMatch>, boolean, ReturnType<typeof aiBadge>]>([
    ["reviewed with score and decision", { aiReviewStatus: "reviewed", aiScore: 88, aiDecision: "strong" }, false, { text: "AI grade: 88 strong", tone: "strong" }],
    ["reviewed with score only", { aiReviewStatus: "reviewed", aiScore: 40 }, true, { text: "AI grade: 40", tone: "reviewed" }],
    ["reviewed with decision only", { aiReviewStatus: "reviewed", aiDecision: "maybe" }, false, { text: "AI maybe", tone: "maybe" }],
    ["reviewed with neither", { aiReviewStatus: "reviewed" }, true, null],
    ["reviewing while on", { aiReviewStatus: "reviewing" }, true, { text: "AI reviewing", tone: "reviewing" }],
    ["queued while on", { aiReviewStatus: "queued" }, true, { text: "AI queued", tone: "queued" }],
    ["failed while on", { aiReviewStatus: "failed" }, true, { text: "AI failed", tone: "failed" }],
    ["failed while off", { aiReviewStatus: "failed" }, false, null],
    ["unscored while on", { aiReviewStatus: "unscored" }, true, null],
    ["no status while on", {}, true, null],
  ])("%s", (_name, match, on, badge) => {
    expect(aiBadge(match, on)).toEqual(badge);
  });
});

describe("keyword attribution", () => {
  it.each<[string, Partial<RecentMatch>, string[], string]>([
    ["own keyword trimmed and lower-cased", { keyword: "  Rent ", text: "sublet" }, ["sublet"], "rent"],
    ["blank own keyword falls through", { keyword: "   ", text: "a sublet here" }, ["rent", "Sublet"], "sublet"],
    ["first card keyword found in the text", { text: "Rent or sublet" }, ["sublet", "rent"], "sublet"],
    ["New York in new-york!", { text: "Looking in new-york!" }, ["studio", "New York"], "new york"],
    ["accents match plain letters", { text: "Café près de la gare" }, ["pres"], "pres"],
    ["part of a word is no token match", { text: "rental" }, ["balcony", "rent"], "balcony"],
    ["no keyword found: the first card keyword", { text: "nothing here" }, [" Studio ", "rent"], "studio"],
    ["no card keywords", { text: "nothing here" }, [], "match"],
    ["blank first card keyword", { text: "nothing" }, ["  "], "match"],
    ["an exact find beats an earlier Hebrew-aware one", { text: "בדירות חדר" }, ["דירה", "חדר"], "חדר"],
    ["Hebrew-aware when nothing is exact", { text: "מחפש בדירות" }, ["חדר", "דירה"], "דירה"],
  ])("%s", (_name, match, keywords, keyword) => {
    expect(attributedKeyword(match, keywords)).toBe(keyword);
  });

  it("normalises to letter and number tokens", () => {
    expect(normalizeForMatch("  New-York!!  Ünïcode\t2 rooms ")).toBe("new york unicode 2 rooms");
    expect(containsExact("…in new-york!", "New York")).toBe(true);
    expect(containsExact("york new", "New York")).toBe(false);
    expect(containsExact("", "x")).toBe(false);
    expect(containsExact("x", "!!")).toBe(false);
  });
});

describe("Hebrew variants", () => {
  // דירה (apartment): plural דירות, construct דירת.
  const DIRA = "דירה";
  it.each<[string, string, boolean]>([
    ["דירות", DIRA, true], // plural of a singular keyword
    ["דירת", DIRA, true], // construct form
    ["בדירות", DIRA, true], // one prefix
    ["והדירות", DIRA, true], // two prefixes
    ["ובהדירות", DIRA, false], // three prefixes: only two are stripped
    ["דירה", "דירות", true], // singular text of a plural keyword
    ["לדירת", "דירות", true],
    ["דירים", DIRA, false],
    ["חדר", DIRA, false],
    ["בית", "בית", true], // short words only match themselves
  ])("%s against the keyword %s: %j", (text, keyword, found) => {
    expect(containsHebrewAware(text, keyword)).toBe(found);
  });

  it.each<[string, string[]]>([
    ["בדירה", ["בדירה", "דירה"]],
    ["והדירה", ["והדירה", "הדירה", "דירה"]],
    ["ובית", ["ובית", "בית"]],
    ["בית", ["בית"]], // a prefix letter is kept when fewer than 3 letters would follow
    ["rent", ["rent"]],
    ["בי", ["בי"]], // under 3 letters: not a Hebrew word
    ["", []],
  ])("prefix variants of %s", (word, variants) => {
    expect(prefixVariants(word)).toEqual(variants);
  });

  it.each<[string, string[]]>([
    ["דירה", ["דירה", "דירת", "דירות"]],
    ["דירות", ["דירות", "דירה", "דירת"]],
    ["שנה", ["שנה"]], // final he needs 4 letters
    ["בות", ["בות"]], // final vav-tav needs 5 letters
    ["rental", ["rental"]],
  ])("suffix variants of %s", (word, variants) => {
    expect(suffixVariants(word)).toEqual(variants);
  });
});
