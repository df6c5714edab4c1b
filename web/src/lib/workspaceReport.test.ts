import { describe, expect, it } from "vitest";
import type { SlotError, WorkspaceReport } from "../data/types";
import { openWorkspaceNotice, workspaceActionNotice } from "./workspaceReport";

const report = (
  launched: number[],
  focusedExisting: number[],
  skippedActive: number[] = [],
  errors: SlotError[] = [],
): WorkspaceReport => ({ launched, focusedExisting, skippedActive, errors });

const ERR3 = { slot: 3, error: "Chrome is not installed." };
const ERR5 = { slot: 5, error: "The window did not start." };

describe("the Dashboard's open notice", () => {
  it.each<[WorkspaceReport, string]>([
    [report([], []), "Nothing to open — add groups or activate standby slots."],
    [report([], [3]), "Focused 1 already-open window."],
    [report([1, 2], []), "Opened 2 windows."],
    [report([4], [1, 2]), "Opened 1 window. Focused 2 already-open windows."],
    // Windows left running are not named here.
    [report([4], [1, 2], [5]), "Opened 1 window. Focused 2 already-open windows."],
    [report([], [], [5, 6]), "Nothing to open — add groups or activate standby slots."],
    // Launch errors are, as on the Workspace screen.
    [report([1], [], [], [ERR3]), "Opened 1 window. 1 failed: window 3 (Chrome is not installed.)"],
    [report([], [2], [], [ERR3]), "Focused 1 already-open window. 1 failed: window 3 (Chrome is not installed.)"],
    [
      report([], [], [7], [ERR3, ERR5]),
      "2 failed: window 3 (Chrome is not installed.); window 5 (The window did not start.)",
    ],
  ])("%j", (r, text) => {
    expect(openWorkspaceNotice(r)).toBe(text);
  });
});

describe("the Workspace screen's open and restore notice", () => {
  it.each<[WorkspaceReport, "open" | "restore", string]>([
    [report([1, 2], []), "open", "Opened 2 windows."],
    [report([1], []), "restore", "Restored 1 window."],
    [report([], [4]), "open", "Focused 1 already-open window."],
    [report([1], [2, 4]), "restore", "Restored 1 window. Focused 2 already-open windows."],
    [report([], [], [1, 2]), "open", "Nothing to open. 2 already running — left untouched."],
    [report([], []), "restore", "Nothing to restore."],
    [report([1], [], [], [ERR3]), "open", "Opened 1 window. 1 failed: window 3 (Chrome is not installed.)"],
    [
      report([2], [], [1], [ERR3, ERR5]),
      "open",
      "Opened 1 window. 1 already running — left untouched. 2 failed: window 3 (Chrome is not installed.); window 5 (The window did not start.)",
    ],
    [report([], [], [], [ERR5]), "restore", "Nothing to restore. 1 failed: window 5 (The window did not start.)"],
  ])("%j %s", (r, action, text) => {
    expect(workspaceActionNotice(r, action)).toBe(text);
  });
});
