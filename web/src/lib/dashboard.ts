// What the Dashboard's tiles and untracked card show, derived from the
// runtime picture and the settings on every render.
import type { Config, RecentMatch, RuntimeSnapshot, SlotView, UntrackedHeartbeat } from "../data/types";
import { dateTextMs } from "./dateText";
import { relativeTime, telegramGroups, telegramSlots } from "./display";

export const STALE_HEARTBEAT_MS = 120_000;

export type Tone = "green" | "amber" | "warm" | null;

export interface Tile {
  label: string;
  value: string;
  tone: Tone;
  meta: string;
}

export interface DashboardSummary {
  live: number;
  active: number;
  standbyCount: number;
  opened: number;
  noSignal: number;
  stale: number;
  matchCount: number;
  groupsWithMatches: number;
  configured: number;
}

// Parts of a line, the empty ones dropped, joined with " · "; "—" when none is left.
export function joinParts(parts: Array<string | null | undefined | false>): string {
  const kept = parts.filter((p): p is string => typeof p === "string" && p !== "");
  return kept.length > 0 ? kept.join(" · ") : "—";
}

// A slot's match count: its recent matches when the list is there (even
// empty), else the reported count, else 0.
export function slotMatchCount(slot: SlotView): number {
  const source = slot.source;
  if (!source) return 0;
  if (Array.isArray(source.recentMatches)) return source.recentMatches.length;
  const reported = source.metrics?.matchCount;
  if (typeof reported === "number" && Number.isFinite(reported)) return Math.max(0, reported);
  return 0;
}

function liveSlots(runtime: RuntimeSnapshot): SlotView[] {
  return telegramSlots(runtime.slots).filter((s) => s.status !== "standby");
}

export function dashboardSummary(runtime: RuntimeSnapshot, config: Config): DashboardSummary {
  const telegram = telegramSlots(runtime.slots);
  const live = liveSlots(runtime);
  const count = (status: string) => live.filter((s) => s.status === status).length;
  const stale = live.filter(
    (s) =>
      s.status === "active" &&
      (s.lastHeartbeatAt === null || s.lastHeartbeatAt === undefined || runtime.generatedAt - s.lastHeartbeatAt > STALE_HEARTBEAT_MS),
  ).length;
  const counts = live.map(slotMatchCount);
  return {
    live: live.length,
    active: count("active"),
    standbyCount: telegram.filter((s) => s.status === "standby").length,
    opened: count("opened"),
    noSignal: count("never_opened"),
    stale,
    matchCount: counts.reduce((a, b) => a + b, 0),
    groupsWithMatches: counts.filter((n) => n > 0).length,
    configured: telegramGroups(config.groups).length,
  };
}

export function summaryTiles(s: DashboardSummary): { monitoring: Tile; matches: Tile; configured: Tile } {
  const unconfirmed = s.opened + s.noSignal + s.stale;
  let monitoringMeta: string;
  if (s.live === 0) {
    monitoringMeta = s.standbyCount > 0 ? "All configured Telegram groups are on standby" : "No active workspace slots yet";
  } else if (unconfirmed === 0) {
    monitoringMeta = "All live sources confirmed";
  } else {
    monitoringMeta = joinParts([
      s.opened > 0 && `${s.opened} opened`,
      s.noSignal > 0 && `${s.noSignal} no signal`,
      s.stale > 0 && `${s.stale} stale`,
      s.standbyCount > 0 && `${s.standbyCount} standby`,
    ]);
  }
  const groupsWord = s.groupsWithMatches === 1 ? "Telegram group" : "Telegram groups";
  return {
    monitoring: {
      label: "Monitoring now",
      value: `${s.active}/${s.live}`,
      tone: s.active > 0 ? "green" : s.live > 0 ? "amber" : "warm",
      meta: monitoringMeta,
    },
    matches: {
      label: "Matches captured",
      value: String(s.matchCount),
      tone: s.matchCount > 0 ? "green" : "warm",
      meta: s.matchCount > 0 ? `${s.groupsWithMatches} ${groupsWord} with matches` : "No matches reported yet",
    },
    configured: {
      label: "Telegram groups configured",
      value: String(s.configured),
      tone: null,
      meta:
        s.configured === 0
          ? "Add Telegram groups"
          : joinParts([`${s.configured} Telegram`, s.standbyCount > 0 && `${s.standbyCount} standby`]),
    },
  };
}

// A match time from a number (below 10^12 in seconds) or a date text; none
// for anything else and for 0.
export function readMatchTime(value: unknown): number | null {
  const ms = typeof value === "number" ? (value < 1e12 ? value * 1000 : value) : dateTextMs(value);
  return ms !== null && Number.isFinite(ms) && ms !== 0 ? ms : null;
}

export interface LatestMatch {
  time: number;
  keyword: string | null;
  groupName: string;
  text: string;
}

export const RECORDED_ONLY_TEXT = "Match recorded. Open the source card for details.";

function hasKey(match: RecentMatch, key: "at" | "time"): boolean {
  return match[key] !== undefined && match[key] !== null;
}

// The newest match over the live Telegram slots; of equal times the first found.
export function latestMatch(runtime: RuntimeSnapshot): LatestMatch | null {
  const live = liveSlots(runtime);
  const candidates: LatestMatch[] = [];
  for (const slot of live) {
    const fallback = readMatchTime(slot.source?.metrics?.lastMatchAt);
    for (const match of slot.source?.recentMatches ?? []) {
      const text = typeof match.text === "string" ? match.text.trim() : "";
      if (text === "") continue;
      const time = readMatchTime(hasKey(match, "at") ? match.at : match.time) ?? fallback;
      if (time === null) continue;
      const keyword = typeof match.keyword === "string" && match.keyword.trim() !== "" ? match.keyword.trim() : null;
      candidates.push({ time, keyword, groupName: slot.name, text });
    }
  }
  if (candidates.length === 0) {
    for (const slot of live) {
      const time = readMatchTime(slot.source?.metrics?.lastMatchAt);
      if (time !== null) candidates.push({ time, keyword: null, groupName: slot.name, text: RECORDED_ONLY_TEXT });
    }
  }
  return candidates.reduce<LatestMatch | null>((best, c) => (best === null || c.time > best.time ? c : best), null);
}

// The last-match tile's meta line: age against the snapshot's time, keyword, group.
export function latestMatchMeta(match: LatestMatch, generatedAt: number): string {
  const age = relativeTime(match.time, generatedAt).replace(/ ago$/, "");
  return joinParts([age, match.keyword, match.groupName]);
}

// The five newest untracked Telegram windows, oldest first.
export function untrackedTelegram(untracked: UntrackedHeartbeat[]): UntrackedHeartbeat[] {
  return untracked.filter((u) => u.source === "telegram").slice(-5);
}
