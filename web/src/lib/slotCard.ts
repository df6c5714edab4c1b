// What a slot card shows beside its filter editor and feed order: badges,
// command states, the monitoring line, the AI review control's choices and
// a feed item's texts.
import type {
  AiLocalProfile,
  CandidateReviewSlotSettings,
  Config,
  RecentMatch,
  SlotControl,
  SlotView,
  SourceDetail,
} from "../data/types";
import { dateTextMs } from "./dateText";
import { relativeTime } from "./display";

// Badges

export function browserBadge(browser: string | null | undefined): { text: string; title: string } {
  switch (browser) {
    case "chrome":
      return { text: "Chrome", title: "Chrome" };
    case "edge":
      return { text: "Edge", title: "Microsoft Edge" };
    case "firefox":
      return { text: "Firefox", title: "Firefox" };
    case "brave":
      return { text: "Brave", title: "Brave" };
    default:
      return { text: "Browser", title: "System browser" };
  }
}

export const STATUS_PILL: Record<string, string> = {
  active: "pill-active",
  opened: "pill-opened",
  never_opened: "pill-never",
  standby: "pill-standby",
};

// Helper commands

const IN_FLIGHT = new Set(["queued", "sent", "accepted"]);

export function commandInFlight(control: SlotControl | null | undefined, kind: string): boolean {
  return !!control && control.kind === kind && IN_FLIGHT.has(control.state);
}

// The command line under the monitor button; none for focusing.
export function controlLine(control: SlotControl | null | undefined): { text: string; className: string } | null {
  if (!control || control.kind === "focus_window") return null;
  const bad = control.state === "failed" || control.state === "expired";
  const busy = IN_FLIGHT.has(control.state);
  return {
    text: control.message ? `${control.label} - ${control.message}` : control.label,
    className: `slot-control${bad ? " bad" : busy ? " busy" : ""}`,
  };
}

// Window actions

export function slotIsOpen(slot: Pick<SlotView, "status" | "lastOpenedAt">): boolean {
  return slot.status === "active" || (slot.status === "opened" && slot.lastOpenedAt !== null && slot.lastOpenedAt !== undefined);
}

const FOCUSABLE = new Set(["chrome", "edge", "brave", "firefox"]);

export function focusState(slot: SlotView): { enabled: boolean; title: string } {
  if (!FOCUSABLE.has(slot.browser)) {
    return { enabled: false, title: "Focus for this browser is not available yet. Use Open instead." };
  }
  if (slotIsOpen(slot) && !commandInFlight(slot.control, "focus_window")) {
    return { enabled: true, title: "Brings this group's browser window to the front when the matching tab is open." };
  }
  return { enabled: false, title: "Open this group first, then Focus can bring its window forward." };
}

// Filter summary

const countText = (n: number) => (n === 0 ? "No" : String(n));
const nonEmpty = (list: string[] | null | undefined) => (list ?? []).filter((t) => t.trim() !== "").length;

export function filterSummary(source: SourceDetail, historyLabel: string): string[] {
  const terms = nonEmpty(source.keywords);
  return [
    `${countText(terms)} search term${terms === 1 ? "" : "s"}`,
    `${countText(nonEmpty(source.negativeKeywords))} excluded`,
    `History ${historyLabel}`,
  ];
}

// The monitoring line

// A metric from the first of its two keys that is present and not null.
function metric(metrics: Record<string, unknown> | null | undefined, camel: string, snake: string): unknown {
  if (!metrics) return undefined;
  const first = metrics[camel];
  return first !== undefined && first !== null ? first : metrics[snake];
}

// A point in time in ms: a positive number as ms, a positive number text in
// seconds below 10^12 (ms above), a date text; else none (a number text of
// 0 or less too).
export function metricTime(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) && value > 0 ? value : null;
  if (typeof value !== "string") return null;
  const n = Number(value.trim());
  if (value.trim() !== "" && Number.isFinite(n)) return n > 0 ? (n < 1e12 ? n * 1000 : n) : null;
  return dateTextMs(value);
}

export function metricFlag(value: unknown): boolean {
  if (typeof value === "boolean") return value;
  if (typeof value === "number") return value > 0;
  if (typeof value === "string") return ["true", "1", "yes"].includes(value.trim().toLowerCase());
  return false;
}

// "45s", "12m", "1h 30m", "1d 1h"; at least one second.
export function durationText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${Math.max(1, s)}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  const h = Math.floor(m / 60);
  if (h < 24) return m % 60 ? `${h}h ${m % 60}m` : `${h}h`;
  const d = Math.floor(h / 24);
  return h % 24 ? `${d}d ${h % 24}h` : `${d}d`;
}

export function monitorLine(
  metrics: Record<string, unknown> | null | undefined,
  now: number,
): { text: string; title: string | null } {
  const start = metricTime(metric(metrics, "monitoringStartedAtMs", "monitoringStartedAt"));
  const rechargeEnd = metricTime(metric(metrics, "safetyBufferRechargeUntilMs", "safety_buffer_recharge_until_ms"));
  const recharging =
    metricFlag(metric(metrics, "safetyBufferRechargeActive", "safety_buffer_recharge_active")) ||
    (rechargeEnd !== null && rechargeEnd > now);
  if (!recharging) return { text: `Monitoring ${start !== null ? durationText(now - start) : "—"}`, title: null };

  const reloads = metric(metrics, "reloadCount", "reload_count");
  const count = typeof reloads === "number" && Number.isFinite(reloads) && reloads >= 0 ? Math.trunc(reloads) : 0;
  const percent = metric(metrics, "safetyBufferPercent", "safety_buffer_percent");
  const remaining = rechargeEnd !== null ? durationText(rechargeEnd - now) : null;
  return {
    text:
      "Recharging" +
      (remaining !== null ? ` ${remaining}` : "") +
      (count > 0 ? ` · ${count} reload${count === 1 ? "" : "s"}` : ""),
    title:
      (typeof percent === "number" && Number.isFinite(percent) ? `Safety buffer ${Math.round(percent)}%. ` : "") +
      (remaining !== null ? `Ready in ${remaining}. ` : "") +
      "Reloading resumes when the safety buffer is ready.",
  };
}

// AI review

export const DEFAULT_PROFILE_ID = "profile_default";

export interface ProfileChoice {
  id: string;
  label: string;
}

export function profileChoices(profiles: AiLocalProfile[]): ProfileChoice[] {
  const kept = profiles.filter((p) => p.archivedAt === null || p.archivedAt === undefined);
  if (kept.length === 0) return [{ id: DEFAULT_PROFILE_ID, label: "Default" }];
  const rank = (p: AiLocalProfile) => (p.id === DEFAULT_PROFILE_ID ? 0 : 1);
  const sorted = [...kept].sort(
    (a, b) =>
      rank(a) - rank(b) || (b.updatedAt ?? 0) - (a.updatedAt ?? 0) || (a.name ?? "").localeCompare(b.name ?? ""),
  );
  return sorted.map((p) => ({ id: p.id, label: p.name || (p.id === DEFAULT_PROFILE_ID ? "Default" : p.id) }));
}

export function reviewSettings(config: Config, groupId: string): CandidateReviewSlotSettings | null {
  return config.aiCandidateReviewSlots?.[groupId] ?? null;
}

export function selectedProfile(settings: CandidateReviewSlotSettings | null, choices: ProfileChoice[]): string {
  const wanted = settings?.profileId;
  return wanted && choices.some((c) => c.id === wanted) ? wanted : DEFAULT_PROFILE_ID;
}

export const NO_INTENT_TEXT = "Save a Candidate Review intent in AI Assistance first.";

export interface ReviewReadiness {
  intent: string;
  providerReady: boolean;
  problem: string;
}

// Whether review can be turned on for a profile: its intent and its provider.
export function reviewReadiness(config: Config, profileId: string): ReviewReadiness {
  const entry = config.aiCandidateReviewProfiles?.[profileId];
  const intent = (entry?.intentText ?? "").trim();
  const providerId = (entry?.providerId ?? "").trim();
  const providers = config.aiProviders ?? [];
  if (providerId === "") {
    return { intent, providerReady: providers.some((p) => p.enabled), problem: "Add an enabled AI provider first." };
  }
  const provider = providers.find((p) => p.id === providerId);
  return {
    intent,
    providerReady: !!provider?.enabled,
    problem: provider
      ? "Enable the selected Candidate Review provider first."
      : "The selected Candidate Review provider is unavailable.",
  };
}

export function aiOnTitle(r: ReviewReadiness): string {
  if (r.intent !== "" && r.providerReady) return "AI Review on";
  return r.intent !== "" ? r.problem : NO_INTENT_TEXT;
}

// Feed items

// The age in a feed item's title, from its `at` date text.
export function matchAge(match: RecentMatch, now: number): string {
  const at = dateTextMs(match.at);
  return at === null ? "—" : relativeTime(at, now);
}

const present = (v: unknown) => v !== null && v !== undefined;

// The facts line: keyword, mode, id, sender, time of day, media.
export function feedBits(match: RecentMatch, keyword: string): string {
  const parts = [`keyword ${keyword}`];
  if (typeof match.mode === "string" && match.mode !== "") parts.push(`mode ${match.mode}`);
  if (present(match.id)) parts.push(`id ${String(match.id)}`);
  if (present(match.sender)) parts.push(`sender ${String(match.sender)}`);
  if (present(match.time) && match.time !== "") {
    const date = new Date(match.time as string | number);
    if (!Number.isNaN(date.getTime())) parts.push(`time ${date.toLocaleTimeString()}`);
  }
  if (match.media) parts.push("media");
  return parts.join(" | ");
}

export function feedItemKey(match: RecentMatch, position: number): string {
  const id = present(match.id) ? String(match.id) : null;
  const base = id ?? (match.link || null) ?? (present(match.at) ? String(match.at) : null) ?? "match";
  return `${base}-${position}`;
}

export function expandLabel(expanded: boolean, count: number): string {
  if (expanded) return "Compact";
  return count >= 2 ? "Show all" : "Show full";
}
