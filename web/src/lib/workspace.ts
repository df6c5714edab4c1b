// The Workspace screen's derived lists, its head line, the group editor's
// browser choices and the rule by which a card moves in the order.
import type { Browser, BrowserInfo, Group, RuntimeSnapshot, SlotView } from "../data/types";
import { telegramSlots } from "./display";

export interface WorkspaceLists {
  // One slot card each: active Telegram slot views, in snapshot order.
  cards: SlotView[];
  // Standby Telegram slot views, in snapshot order.
  standbyRows: SlotView[];
  // What a reorder sends: the group ids of every slot view, of every source kind.
  activeIds: string[];
  standbyIds: string[];
}

export function workspaceLists(runtime: RuntimeSnapshot): WorkspaceLists {
  const telegram = telegramSlots(runtime.slots);
  return {
    cards: telegram.filter((s) => !s.standby),
    standbyRows: telegram.filter((s) => s.standby),
    activeIds: runtime.slots.filter((s) => !s.standby).map((s) => s.groupId),
    standbyIds: runtime.slots.filter((s) => s.standby).map((s) => s.groupId),
  };
}

export function workspaceSubline(cards: number, standby: number): string {
  return `${cards} Telegram group${cards === 1 ? "" : "s"} in workspace · ${standby} on standby · Chrome, Edge, Firefox.`;
}

// The order after moving `source` onto `target`: the source takes the place
// the target had (moving forward it lands just after the target, backward
// just before it). Null when nothing would change or either id is unknown.
export function moveOrder(ids: string[], source: string | null, target: string | null): string[] | null {
  if (!source || !target || source === target) return null;
  const from = ids.indexOf(source);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0) return null;
  const order = ids.filter((id) => id !== source);
  order.splice(to, 0, source);
  return order;
}

// The neighbour an arrow key moves a card onto, or null at either end or for another key.
export function arrowTarget(ids: string[], id: string, key: string): string | null {
  const step = key === "ArrowUp" || key === "ArrowLeft" ? -1 : key === "ArrowDown" || key === "ArrowRight" ? 1 : 0;
  if (step === 0) return null;
  const at = ids.indexOf(id);
  if (at < 0) return null;
  return ids[at + step] ?? null;
}

export function dragHandleState(opts: {
  saving: boolean;
  standby: boolean;
  activeCount: number;
}): { disabled: boolean; title: string } {
  if (opts.saving) return { disabled: true, title: "Saving order..." };
  if (opts.standby) return { disabled: true, title: "Only active cards can be reordered." };
  if (opts.activeCount < 2) return { disabled: true, title: "Add another active card to reorder." };
  return { disabled: false, title: "Drag to reorder" };
}

export const EDITOR_BROWSERS: Array<[Browser, string]> = [
  ["chrome", "Chrome"],
  ["edge", "Edge"],
  ["firefox", "Firefox"],
];

const installed = (browsers: BrowserInfo[], browser: Browser) =>
  browsers.some((b) => b.browser === browser && b.installed);

export function browserOptions(browsers: BrowserInfo[]): Array<{ value: Browser; text: string; disabled: boolean }> {
  return EDITOR_BROWSERS.map(([value, name]) => {
    const available = installed(browsers, value);
    return { value, text: available ? name : `${name} (not installed)`, disabled: !available };
  });
}

// The editor's first browser: the group's own when it is one of the three,
// else the first of them that is installed, else Chrome.
export function initialBrowser(group: Group | null, browsers: BrowserInfo[]): Browser {
  const own = group?.browser;
  if (own && EDITOR_BROWSERS.some(([b]) => b === own)) return own;
  return EDITOR_BROWSERS.map(([b]) => b).find((b) => installed(browsers, b)) ?? "chrome";
}
