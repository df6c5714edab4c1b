// Small display helpers shared by the screens: ages, byte sizes, slot status
// words, the Telegram part of the groups and slots, and a match's open action.
import type { Group, SlotStatus, SlotView } from "../data/types";

export const TELEGRAM_WEB_HOST = "web.telegram.org";

export function relativeTime(time: number | null | undefined, now: number = Date.now()): string {
  if (time === null || time === undefined || time === 0 || typeof time !== "number" || Number.isNaN(time)) return "—";
  const s = Math.max(0, Math.round((now - time) / 1000));
  if (s < 5) return "just now";
  if (s < 60) return `${s}s ago`;
  const m = Math.round(s / 60);
  if (m < 60) return `${m}m ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.round(h / 24)}d ago`;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(count: number | null | undefined): string {
  if (count === null || count === undefined || !(count > 0)) return "—";
  let value = count;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = value >= 100 || unit === 0 ? 0 : value >= 10 ? 1 : 2;
  return `${value.toFixed(decimals)} ${BYTE_UNITS[unit]}`;
}

const SLOT_STATUS_LABELS: Record<SlotStatus, string> = {
  standby: "Standby",
  never_opened: "No signal",
  opened: "Not confirmed",
  active: "Active",
};

export function slotStatusLabel(status: SlotStatus): string {
  return SLOT_STATUS_LABELS[status];
}

export function telegramSlots(slots: SlotView[]): SlotView[] {
  return slots.filter((s) => s.sourceKind === "telegram" || s.sourceKind === null || s.sourceKind === undefined);
}

export function telegramGroups(groups: Group[]): Group[] {
  return groups.filter((g) =>
    g.source ? g.source === "telegram" : g.url.toLowerCase().includes(`${TELEGRAM_WEB_HOST}/`),
  );
}

export interface MatchLink {
  kind: "exactPost" | "generic" | "missing";
  target?: string;
  label: string;
  title: string;
}

export function matchLink(sourceKind: string | null | undefined, link: string | null | undefined): MatchLink {
  const target = (link ?? "").trim();
  if (!target) return { kind: "missing", label: "No link", title: "No openable link is available for this match." };
  if (sourceKind === "telegram") {
    return { kind: "exactPost", target, label: "Open message", title: "Open this Telegram message." };
  }
  return { kind: "generic", target, label: "Open", title: "Open this match." };
}
