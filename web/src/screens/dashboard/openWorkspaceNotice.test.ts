import { describe, expect, it } from "vitest";
import { openWorkspaceNotice } from "./openWorkspaceNotice";

describe("openWorkspaceNotice", () => {
  it.each<[number[], number[], string]>([
    [[], [], "Nothing to open — add groups or activate standby slots."],
    [[], [3], "Focused 1 already-open window."],
    [[1, 2], [], "Opened 2 windows."],
    [[4], [1, 2], "Opened 1 window. Focused 2 already-open windows."],
  ])("launched %j, focused %j", (launched, focusedExisting, text) => {
    expect(openWorkspaceNotice({ launched, focusedExisting, skippedActive: [5], errors: [{ slot: 6, error: "x" }] })).toBe(text);
  });
});
