import { describe, expect, it } from "vitest";
import { aiBadge, deletedNotice, failureMessage, matchFacts, matchText, periodLine, selectLabel } from "./savedMatches";

describe("match text", () => {
  it.each<[string, string | null, boolean, string, boolean]>([
    ["none", null, false, "No message text saved.", false],
    ["blank", "   ", false, "No message text saved.", false],
    ["exactly 360 after trimming", `  ${"x".repeat(360)}  `, false, "x".repeat(360), false],
    ["361", "x".repeat(361), false, `${"x".repeat(360)}…`, true],
    ["361 expanded", "x".repeat(361), true, "x".repeat(361), true],
    ["cut at spaces", `${"a".repeat(356)}    ${"b".repeat(10)}`, false, `${"a".repeat(356)}…`, true],
    ["emoji", "😀".repeat(361), false, `${"😀".repeat(360)}…`, true],
  ])("%s", (_case, text, expanded, shown, hasToggle) => {
    expect(matchText(text, expanded)).toEqual({ text: shown, long: hasToggle });
  });
});

describe("AI badge", () => {
  it.each<[string | null, string | null, number | null, string, string]>([
    ["failed", "strong", 90, "saved-ai-badge saved-ai-failed", "AI failed"],
    ["reviewed", "strong", 88, "saved-ai-badge saved-ai-strong", "AI 88 strong"],
    ["reviewed", "reject", 0, "saved-ai-badge saved-ai-reject", "AI 0 reject"],
    ["reviewed", null, null, "saved-ai-badge saved-ai-reviewed", "AI reviewed"],
    ["queued", null, null, "saved-ai-badge saved-ai-unreviewed", "Unreviewed"],
    [null, null, null, "saved-ai-badge saved-ai-unreviewed", "Unreviewed"],
  ])("%s %s %s", (aiStatus, aiDecision, aiScore, className, text) => {
    expect(aiBadge({ aiStatus, aiDecision, aiScore })).toEqual({ className, text });
  });
});

describe("row texts", () => {
  it.each([
    [{ sourceKind: "telegram", groupName: "Rentals", groupId: "g1", seenCount: 1 }, ["Telegram", "Rentals"]],
    [{ sourceKind: "telegram", groupName: "", groupId: "g1", seenCount: 3 }, ["Telegram", "g1", "3 seen"]],
    [{ sourceKind: "mail", groupName: null, groupId: "g9", seenCount: 2 }, ["mail", "g9", "2 seen"]],
  ])("facts of %j", (row, facts) => {
    expect(matchFacts(row)).toEqual(facts);
  });

  it("labels the selection box by keyword, else by id", () => {
    expect(selectLabel({ matchedKeyword: "studio", sourceItemId: "g1:5" })).toBe("Select saved match studio");
    expect(selectLabel({ matchedKeyword: null, sourceItemId: "g1:5" })).toBe("Select saved match g1:5");
  });

  it.each<[number, string, string]>([
    [1, "Today", "Mar 20 – Mar 20 · 1 Telegram candidate in today"],
    [812, "Last 2 weeks", "Mar 20 – Mar 20 · 812 Telegram candidates in last 2 weeks"],
  ])("period line for %i in %s", (total, label, line) => {
    expect(periodLine("Mar 20", "Mar 20", total, label)).toBe(line);
  });

  it("counts deleted matches", () => {
    expect([deletedNotice(1), deletedNotice(2)]).toEqual(["Deleted 1 saved match.", "Deleted 2 saved matches."]);
  });

  it("reads a failure's message: an error's message, else the thrown text", () => {
    expect(failureMessage(new Error("Saved match id is invalid."))).toBe("Saved match id is invalid.");
    expect(failureMessage("Source history is not ready.")).toBe("Source history is not ready.");
  });
});
