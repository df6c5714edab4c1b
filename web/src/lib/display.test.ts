import { describe, expect, it } from "vitest";
import type { Group, SlotView } from "../data/types";
import { formatBytes, matchLink, relativeTime, slotStatusLabel, telegramGroups, telegramSlots } from "./display";

const NOW = 1_700_000_000_000;
const S = 1000;

describe("relativeTime", () => {
  it.each<[string, number | null | undefined, string]>([
    ["no time", null, "—"],
    ["undefined", undefined, "—"],
    ["zero", 0, "—"],
    ["not a number", Number.NaN, "—"],
    ["in the future", NOW + 60 * S, "just now"],
    ["4 s ago", NOW - 4 * S, "just now"],
    ["4.6 s rounds to 5", NOW - 4600, "5s ago"],
    ["59 s ago", NOW - 59 * S, "59s ago"],
    ["59.6 s rounds to 60", NOW - 59_600, "1m ago"],
    ["89 s: 1.48 min", NOW - 89 * S, "1m ago"],
    ["90 s: 1.5 min rounds up", NOW - 90 * S, "2m ago"],
    ["59 min", NOW - 59 * 60 * S, "59m ago"],
    ["89 min 30 s: 90 rounded minutes make 2 h", NOW - (89 * 60 + 30) * S, "2h ago"],
    ["23 h", NOW - 23 * 3600 * S, "23h ago"],
    ["23 h 30 min rounds to a day", NOW - 23.5 * 3600 * S, "1d ago"],
    ["36 h", NOW - 36 * 3600 * S, "2d ago"],
  ])("%s", (_name, time, text) => {
    expect(relativeTime(time, NOW)).toBe(text);
  });
});

describe("formatBytes", () => {
  it.each<[number | null | undefined, string]>([
    [null, "—"],
    [0, "—"],
    [-5, "—"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.00 KB"],
    [10 * 1024 - 1, "10.00 KB"],
    [99.99 * 1024, "100.0 KB"],
    [100 * 1024, "100 KB"],
    [1_048_576, "1.00 MB"],
    [52 * 1_048_576, "52.0 MB"],
    [1.25 * 1024 ** 3, "1.25 GB"],
    [2048 * 1024 ** 4, "2048 TB"],
  ])("%s bytes", (count, text) => {
    expect(formatBytes(count)).toBe(text);
  });
});

describe("slot and group helpers", () => {
  it("names every slot status", () => {
    expect(
      (["standby", "never_opened", "opened", "active"] as const).map(slotStatusLabel),
    ).toEqual(["Standby", "No signal", "Not confirmed", "Active"]);
  });

  it("keeps slots of Telegram or of no known kind", () => {
    const slot = (groupId: string, sourceKind: string | null | undefined) =>
      ({ groupId, ...(sourceKind === undefined ? {} : { sourceKind }) }) as SlotView;
    const kept = telegramSlots([
      slot("a", "telegram"),
      slot("b", null),
      slot("c", undefined),
      slot("d", "facebook"),
    ]);
    expect(kept.map((s) => s.groupId)).toEqual(["a", "b", "c"]);
  });

  it("counts a group without a source by its Telegram Web address", () => {
    const group = (id: string, url: string, source?: string) => ({ id, name: id, url, createdAt: 0, ...(source === undefined ? {} : { source }) }) as Group;
    const kept = telegramGroups([
      group("tg", "https://example.com/", "telegram"),
      group("fb", "https://web.telegram.org/k/#@x", "facebook"),
      group("plain", "https://WEB.TELEGRAM.ORG/k/#@rent"),
      group("empty-source", "https://web.telegram.org/a/#-100123", ""),
      group("other", "https://example.com/web.telegram.org"),
    ]);
    expect(kept.map((g) => g.id)).toEqual(["tg", "plain", "empty-source"]);
  });
});

describe("matchLink", () => {
  it.each([
    ["telegram", "  https://t.me/x/1 ", { kind: "exactPost", target: "https://t.me/x/1", label: "Open message", title: "Open this Telegram message." }],
    ["facebook", "https://fb.example/p", { kind: "generic", target: "https://fb.example/p", label: "Open", title: "Open this match." }],
    ["telegram", "   ", { kind: "missing", label: "No link", title: "No openable link is available for this match." }],
    [null, null, { kind: "missing", label: "No link", title: "No openable link is available for this match." }],
  ])("%s %j", (kind, link, expected) => {
    expect(matchLink(kind, link)).toEqual(expected);
  });
});
