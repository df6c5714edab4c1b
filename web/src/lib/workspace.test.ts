import { describe, expect, it } from "vitest";
import type { BrowserInfo, Group, RuntimeSnapshot, SlotView } from "../data/types";
import {
  arrowTarget,
  browserOptions,
  dragHandleState,
  initialBrowser,
  moveOrder,
  workspaceLists,
  workspaceSubline,
} from "./workspace";

describe("the move rule", () => {
  const four = ["a", "b", "c", "d"];
  it.each<[string, string | null, string | null, string[] | null]>([
    ["the 1st onto the 3rd", "a", "c", ["b", "c", "a", "d"]],
    ["the 4th onto the 2nd", "d", "b", ["a", "d", "b", "c"]],
    ["the 1st onto the 2nd swaps them", "a", "b", ["b", "a", "c", "d"]],
    ["the 3rd onto the 2nd swaps them", "c", "b", ["a", "c", "b", "d"]],
    ["the 2nd onto the last", "b", "d", ["a", "c", "d", "b"]],
    ["onto itself", "b", "b", null],
    ["no target", "a", null, null],
    ["no source", null, "a", null],
    ["a target outside the list", "a", "x", null],
    ["a source outside the list", "x", "a", null],
  ])("%s", (_name, source, target, order) => {
    expect(moveOrder(four, source, target)).toEqual(order);
  });

  it.each<[string, string, string | null]>([
    ["a", "ArrowDown", "b"],
    ["a", "ArrowRight", "b"],
    ["c", "ArrowUp", "b"],
    ["c", "ArrowLeft", "b"],
    ["a", "ArrowUp", null],
    ["d", "ArrowDown", null],
    ["b", "Enter", null],
    ["x", "ArrowDown", null],
  ])("%s with %s moves onto %j", (id, key, target) => {
    expect(arrowTarget(four, id, key)).toBe(target);
  });
});

describe("the drag handle", () => {
  it.each<[boolean, boolean, number, boolean, string]>([
    [true, true, 1, true, "Saving order..."],
    [false, true, 3, true, "Only active cards can be reordered."],
    [false, false, 1, true, "Add another active card to reorder."],
    [false, false, 2, false, "Drag to reorder"],
  ])("saving %j, standby %j, %i active", (saving, standby, activeCount, disabled, title) => {
    expect(dragHandleState({ saving, standby, activeCount })).toEqual({ disabled, title });
  });
});

describe("the derived lists", () => {
  const view = (groupId: string, standby: boolean, sourceKind: string | null = "telegram") =>
    ({ groupId, standby, sourceKind, status: standby ? "standby" : "active" }) as SlotView;
  const runtime = { slots: [view("a", false), view("f", false, "facebook"), view("s", true), view("n", false, null), view("fs", true, "facebook")] } as RuntimeSnapshot;

  it("cards and standby rows are Telegram only; the reorder lists hold every source kind", () => {
    const lists = workspaceLists(runtime);
    expect(lists.cards.map((s) => s.groupId)).toEqual(["a", "n"]);
    expect(lists.standbyRows.map((s) => s.groupId)).toEqual(["s"]);
    expect(lists.activeIds).toEqual(["a", "f", "n"]);
    expect(lists.standbyIds).toEqual(["s", "fs"]);
  });

  it.each<[number, number, string]>([
    [1, 0, "1 Telegram group in workspace · 0 on standby · Chrome, Edge, Firefox."],
    [0, 2, "0 Telegram groups in workspace · 2 on standby · Chrome, Edge, Firefox."],
    [6, 1, "6 Telegram groups in workspace · 1 on standby · Chrome, Edge, Firefox."],
  ])("the head line for %i cards and %i on standby", (cards, standby, text) => {
    expect(workspaceSubline(cards, standby)).toBe(text);
  });
});

describe("the editor's browser", () => {
  const info = (installed: string[]): BrowserInfo[] =>
    (["system", "chrome", "firefox", "edge", "brave"] as const).map((browser) => ({
      browser,
      name: browser,
      installed: installed.includes(browser),
      newWindowGuaranteed: true,
      defaultLimit: 6,
    }));
  const group = (browser: Group["browser"]): Group => ({ id: "g", name: "G", url: "u", browser, createdAt: 0 });

  it.each<[string, Group | null, string[], string]>([
    ["a new group: the first installed", null, ["firefox", "edge"], "edge"],
    ["a new group with none installed", null, [], "chrome"],
    ["the group's own browser, even when not installed", group("firefox"), ["chrome"], "firefox"],
    ["brave is no choice here", group("brave"), ["brave", "firefox"], "firefox"],
    ["system is no choice here", group("system"), ["system"], "chrome"],
    ["no browser stored", group(null), ["chrome"], "chrome"],
  ])("%s", (_name, g, installed, browser) => {
    expect(initialBrowser(g, info(installed))).toBe(browser);
  });

  it("offers Chrome, Edge and Firefox, marking those not installed", () => {
    expect(browserOptions(info(["chrome", "firefox"]))).toEqual([
      { value: "chrome", text: "Chrome", disabled: false },
      { value: "edge", text: "Edge (not installed)", disabled: true },
      { value: "firefox", text: "Firefox", disabled: false },
    ]);
  });
});
