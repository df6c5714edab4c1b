// The rules a slot card applies to its recent matches: the order they are
// shown in, the AI badge each carries and the keyword each is attributed to
// (with a text normalisation and a Hebrew-aware word comparison).
import type { RecentMatch } from "../data/types";
import { dateTextMs } from "./dateText";

export type FeedOrder = "ai" | "time";

const SECONDS_BELOW = 1e12;

// A numeric time below 10^12 is in seconds.
function msOf(value: number): number {
  return value < SECONDS_BELOW ? value * 1000 : value;
}

function positiveNumberText(value: string): number | null {
  const trimmed = value.trim();
  if (trimmed === "") return null;
  const n = Number(trimmed);
  return Number.isFinite(n) && n > 0 ? n : null;
}

// The order mode: the slot's stored sortMode, else "ai" while review is on.
export function feedOrderMode(sortMode: string | null | undefined, reviewOn: boolean): string {
  if (sortMode) return sortMode;
  return reviewOn ? "ai" : "time";
}

export function reviewTier(match: RecentMatch): number {
  if (match.aiReviewStatus === "failed") return 5;
  if (match.aiReviewStatus === "reviewed") {
    switch (match.aiDecision) {
      case "strong":
        return 0;
      case "maybe":
        return 1;
      case "weak":
        return 3;
      case "reject":
        return 4;
    }
  }
  return 2;
}

// When the match was posted: `at` as a date text, else `time` as a number,
// a positive number text or a date text; else 0.
export function matchTime(match: RecentMatch): number {
  const at = dateTextMs(match.at);
  if (at !== null) return at;
  const time = match.time;
  if (typeof time === "number" && Number.isFinite(time)) return msOf(time);
  if (typeof time === "string") {
    const n = positiveNumberText(time);
    if (n !== null) return msOf(n);
    const parsed = dateTextMs(time);
    if (parsed !== null) return parsed;
  }
  return 0;
}

function positiveMs(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? msOf(value) : 0;
}

// When the extension first captured the match, from the first key that holds one.
export function captureTime(match: RecentMatch): number {
  const keys: Array<string | null> = [
    "firstSeenMs",
    "first_seen_ms",
    "capturedAtMs",
    "captured_at_ms",
    null, // the match time
    "observedAtMs",
    "observed_at_ms",
    "lastSeenMs",
    "last_seen_ms",
  ];
  for (const key of keys) {
    const value = key === null ? matchTime(match) : positiveMs(match[key]);
    if (value !== 0) return value;
  }
  return 0;
}

function scoreOf(match: RecentMatch): number {
  return typeof match.aiScore === "number" && !Number.isNaN(match.aiScore) ? match.aiScore : -1;
}

interface Indexed {
  match: RecentMatch;
  position: number;
}

function byAiOrder(a: Indexed, b: Indexed): number {
  const tier = reviewTier(a.match) - reviewTier(b.match);
  if (tier !== 0) return tier;
  if (reviewTier(a.match) <= 1) {
    const score = scoreOf(b.match) - scoreOf(a.match);
    if (score !== 0) return score;
  }
  const time = matchTime(b.match) - matchTime(a.match);
  if (time !== 0) return time;
  return a.position - b.position;
}

function byCaptureTime(a: Indexed, b: Indexed): number {
  const time = captureTime(b.match) - captureTime(a.match);
  return time !== 0 ? time : a.position - b.position;
}

// The matches in the order the card shows them.
export function orderFeed(matches: RecentMatch[], mode: string): RecentMatch[] {
  const indexed = matches.map((match, position) => ({ match, position }));
  if (mode === "ai") return indexed.sort(byAiOrder).map((i) => i.match);
  const reviewed = indexed.filter((i) => i.match.aiReviewStatus === "reviewed");
  const others = indexed.filter((i) => i.match.aiReviewStatus !== "reviewed");
  return [...others.sort(byCaptureTime), ...reviewed.sort(byAiOrder)].map((i) => i.match);
}

export interface AiBadge {
  text: string;
  tone: string;
}

export function aiBadge(match: RecentMatch, reviewOn: boolean): AiBadge | null {
  const status = match.aiReviewStatus;
  if (!reviewOn && status !== "reviewed") return null;
  const decision = typeof match.aiDecision === "string" && match.aiDecision !== "" ? match.aiDecision : null;
  switch (status) {
    case "reviewed":
      if (typeof match.aiScore === "number" && Number.isFinite(match.aiScore)) {
        return { text: `AI grade: ${match.aiScore}${decision ? ` ${decision}` : ""}`, tone: decision ?? "reviewed" };
      }
      return decision ? { text: `AI ${decision}`, tone: decision } : null;
    case "reviewing":
      return { text: "AI reviewing", tone: "reviewing" };
    case "queued":
      return { text: "AI queued", tone: "queued" };
    case "failed":
      return { text: "AI failed", tone: "failed" };
    default:
      return null;
  }
}

// Keyword attribution

// NFKD without combining marks, lower-cased, every run of characters that
// are neither letters nor numbers made one space.
export function normalizeForMatch(text: string): string {
  return text
    .normalize("NFKD")
    .replace(/\p{M}/gu, "")
    .toLocaleLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .replace(/\s+/gu, " ")
    .trim();
}

export function matchTokens(text: string): string[] {
  const normalized = normalizeForMatch(text);
  return normalized === "" ? [] : normalized.split(" ");
}

const HEBREW_WORD = /^[\u0590-\u05FF]{3,}$/u;
const HEBREW_PREFIXES = new Set(["\u05D5", "\u05D1", "\u05DC", "\u05DB", "\u05D4", "\u05DE"]);
const HE = "\u05D4";
const TAV = "\u05EA";
const VAV_TAV = "\u05D5\u05EA";

function isHebrewWord(token: string): boolean {
  return HEBREW_WORD.test(normalizeForMatch(token));
}

// The word and the word without up to two one-letter prefixes (vav, bet,
// lamed, kaf, he, mem), each stripped only while 3 letters remain after it.
export function prefixVariants(token: string): string[] {
  if (token === "") return [];
  if (!isHebrewWord(token)) return [token];
  const variants = [token];
  let word = token;
  for (let i = 0; i < 2; i++) {
    const letters = Array.from(word);
    if (!HEBREW_PREFIXES.has(letters[0]) || letters.length - 1 < 3) break;
    word = letters.slice(1).join("");
    variants.push(word);
  }
  return variants;
}

// The word with its singular final he, its construct tav and its plural
// vav-tav endings interchanged.
export function suffixVariants(token: string): string[] {
  if (token === "") return [];
  if (!isHebrewWord(token)) return [token];
  const letters = Array.from(token);
  const variants = [token];
  if (token.endsWith(HE) && letters.length >= 4) {
    const stem = letters.slice(0, -1).join("");
    variants.push(stem + TAV, stem + VAV_TAV);
  }
  if (token.endsWith(VAV_TAV) && letters.length >= 5) {
    const stem = letters.slice(0, -2).join("");
    variants.push(stem + HE, stem + TAV);
  }
  return variants;
}

function hebrewTokenMatches(textToken: string, keywordToken: string): boolean {
  const accepted = new Set(prefixVariants(keywordToken).flatMap(suffixVariants));
  return prefixVariants(textToken).some((v) => accepted.has(v));
}

function containsRun(text: string[], keyword: string[], same: (t: string, k: string) => boolean): boolean {
  if (keyword.length === 0 || keyword.length > text.length) return false;
  for (let start = 0; start + keyword.length <= text.length; start++) {
    if (keyword.every((k, i) => same(text[start + i], k))) return true;
  }
  return false;
}

export function containsExact(text: string, keyword: string): boolean {
  return containsRun(matchTokens(text), matchTokens(keyword), (t, k) => t === k);
}

export function containsHebrewAware(text: string, keyword: string): boolean {
  return containsRun(matchTokens(text), matchTokens(keyword), hebrewTokenMatches);
}

const clean = (keyword: string) => keyword.trim().toLowerCase();

// The keyword a match is shown under.
export function attributedKeyword(match: RecentMatch, cardKeywords: string[]): string {
  const own = typeof match.keyword === "string" ? clean(match.keyword) : "";
  if (own !== "") return own;
  const text = typeof match.text === "string" ? match.text : "";
  const found =
    cardKeywords.find((k) => containsExact(text, k)) ?? cardKeywords.find((k) => containsHebrewAware(text, k));
  if (found !== undefined) return clean(found);
  const first = cardKeywords.length > 0 ? clean(cardKeywords[0]) : "";
  return first !== "" ? first : "match";
}
