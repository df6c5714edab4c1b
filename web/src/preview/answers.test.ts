import { describe, expect, it } from "vitest";
import { COMMAND_NAMES } from "../data/commands";
import type { AiProfileState, Config, ReportMatchesResult, RuntimeSnapshot, SaveResult } from "../data/types";
import { previewAnswer } from "./answers";
import { draftKeywords, draftPriceMax } from "./drafts";
import { createPreviewState, type PreviewState } from "./state";

const NOW = 1_750_000_000_000;

function answer<T>(state: PreviewState, name: (typeof COMMAND_NAMES)[number], args: Record<string, unknown> = {}, now = NOW): T {
  return previewAnswer(state, name, args, now) as T;
}

describe("preview answers", () => {
  it("answers every command", () => {
    const state = createPreviewState(NOW);
    for (const name of COMMAND_NAMES) {
      const args: Record<string, unknown> = {
        input: {},
        id: "g1",
        providerId: "nobody",
        groupIds: [],
        modes: { groupSelection: "manual", filterDrafting: "manual", candidateReview: "manual" },
      };
      if (name === "suggest_ai_groups") continue; // needs a provider, below
      if (name.endsWith("_ai_local_profile") && name !== "create_ai_local_profile") continue; // need a profile, below
      if (name === "save_candidate_review_profile" || name === "set_candidate_review_slot") continue; // below
      if (name === "create_ai_local_profile") args.input = { name: "Flat hunt" };
      expect(() => answer(state, name, args), name).not.toThrow();
    }
  });

  it("builds the sample runtime picture from the settings", () => {
    const state = createPreviewState(NOW);
    const runtime = answer<RuntimeSnapshot>(state, "get_runtime_status");
    expect(runtime.slots.map((s) => s.status)).toEqual([
      "active", "active", "opened", "opened", "opened", "never_opened", "standby", "standby",
    ]);
    expect(runtime.slots[7].sourceKind).toBe("telegram");
    expect(runtime.slots[0].source?.recentMatches).toHaveLength(4);
    expect(runtime.slots[2].source).toBeNull();
    expect(runtime.slots[0].lastHeartbeatAt).toBe(NOW - 12_000);
    expect(runtime.slots[2].lastOpenedAt).toBe(NOW - 3 * 65_000);
    expect(runtime.slots[5].lastOpenedAt).toBeNull();
    expect(runtime.apiServer).toEqual({ running: true, port: 17872, error: null });
    expect([runtime.effectiveLimit, runtime.activeCount, runtime.generatedAt]).toEqual([18, 6, NOW]);
  });

  it("leaves the picture in place when a slot is launched or a group added", () => {
    const state = createPreviewState(NOW);
    const before = answer<RuntimeSnapshot>(state, "get_runtime_status");
    expect(answer<RuntimeSnapshot>(state, "launch_slot", { slot: 3 })).toEqual(before);
    expect(answer<RuntimeSnapshot>(state, "focus_slot", { slot: 1 })).toEqual(before);
    const saved = answer<SaveResult>(state, "save_group", { name: "New", url: "https://web.telegram.org/k/#@new" });
    expect(saved.movedToStandby).toEqual([]);
    expect(saved.config.groups).toHaveLength(8);
  });

  it("never hands out its own settings", () => {
    const state = createPreviewState(NOW);
    answer<Config>(state, "get_config").groups.length = 0;
    expect(answer<Config>(state, "get_config").groups).toHaveLength(8);
  });

  it("reorders only with every slot's group once", () => {
    const state = createPreviewState(NOW);
    const ids = ["g2", "g1", "g3", "g4", "g5", "g6", "g7", "g8"];
    expect(answer<Config>(state, "reorder_workspace_slots", { groupIds: ids.slice(1) }).slots[0].groupId).toBe("g1");
    expect(answer<Config>(state, "reorder_workspace_slots", { groupIds: [...ids.slice(0, 7), "g1"] }).slots[0].groupId).toBe("g1");
    const reordered = answer<Config>(state, "reorder_workspace_slots", { groupIds: ids }).slots;
    expect(reordered.slice(0, 2)).toEqual([{ slot: 1, groupId: "g2", standby: false }, { slot: 2, groupId: "g1", standby: false }]);
    expect(reordered[7]).toEqual({ slot: 8, groupId: "g8", standby: true });
  });
});

describe("preview reports", () => {
  it("pages with the limit clamped to 1..500", () => {
    const state = createPreviewState(NOW);
    const page = (limit: unknown, offset?: number) =>
      answer<ReportMatchesResult>(state, "query_report_matches", { input: { limit, offset } });
    expect(page(0).rows).toHaveLength(1);
    expect(page(0).hasMore).toBe(true);
    expect(page(1000).rows).toHaveLength(8); // two active slots, four posts each
    expect(page(1000).hasMore).toBe(false);
    expect(page(undefined).rows).toHaveLength(8);
    expect(page(3, 6).rows).toHaveLength(2);
    expect(page(3, 6).hasMore).toBe(false);
    expect(page(1000).summary).toEqual({ all: 8, reviewed: 6, strong: 2, maybe: 2, weak: 0, reject: 2, unreviewed: 2, failed: 0 });
  });

  it("keeps deleted items hidden and counts the distinct ids", () => {
    const state = createPreviewState(NOW);
    const all = answer<ReportMatchesResult>(state, "query_report_matches", { input: {} }).rows;
    const gone = [all[0].sourceItemId, all[1].sourceItemId];
    expect(answer(state, "delete_report_matches", { input: { sourceItemIds: [...gone, gone[0]] } })).toEqual({ deletedCount: 2 });
    const left = answer<ReportMatchesResult>(state, "query_report_matches", { input: {} }).rows.map((r) => r.sourceItemId);
    expect(left).toHaveLength(6);
    expect(left).not.toContain(gone[0]);
  });

  it.each<[Record<string, unknown>, number]>([
    [{ aiFilter: "strong" }, 2],
    [{ aiFilter: "strongMaybe" }, 4],
    [{ aiFilter: "unreviewed" }, 2],
    [{ aiFilter: "failed" }, 0],
    [{ aiFilter: "whatever" }, 8],
    [{ groupId: "g2" }, 4],
    [{ keyword: "  BALCONY " }, 4], // "balcony" is a keyword and in the first post's text
    [{ fromMs: NOW - 20 * 60_000 }, 4],
    [{ toMs: NOW - 20 * 60_000 }, 4],
    [{ profileId: "profile_other", aiFilter: "reviewed" }, 0],
  ])("filters %j", (input, count) => {
    const state = createPreviewState(NOW);
    const result = answer<ReportMatchesResult>(state, "query_report_matches", { input });
    expect(result.rows).toHaveLength(count);
    const times = result.rows.map((r) => r.lastSeenMs);
    expect(times).toEqual([...times].sort((a, b) => b - a));
  });
});

describe("preview AI answers", () => {
  it.each<[string, string[], string]>([
    ["studio under $1800 near the park", ["studio", "the", "park"], "1800"],
    ["Find 2 rooms below 950 euro", ["rooms", "euro"], "950"],
    ["квартира в Тбилиси up to 700", ["квартира", "Тбилиси"], "700"],
    ["דירה בחיפה", ["דירה", "בחיפה"], ""],
    ["ok", ["kettlebell"], ""],
    ["bike BIKE bike lamp", ["bike", "lamp"], ""],
  ])("drafts %j", (goal, keywords, priceMax) => {
    expect(draftKeywords(goal)).toEqual(keywords);
    expect(draftPriceMax(goal)).toBe(priceMax);
  });

  it("scores suggestions by name hits, standby and slot position", () => {
    const state = createPreviewState(NOW);
    expect(() => answer(state, "suggest_ai_groups", { input: { goal: "berlin flats" } })).toThrow("Set up an AI provider first.");
    answer(state, "save_ai_provider", { input: { kind: "openAi", label: "OpenAI", model: "gpt", enabled: true, isDefault: false, apiKey: "k" } });
    state.settings.groups[2].name = "Berlin flats too";
    const draft = answer<{ suggestions: Array<{ groupId: string; score: number; relevance: string }> }>(
      state, "suggest_ai_groups", { input: { goal: "berlin flats", maxSuggestions: 3 } },
    );
    expect(draft.suggestions).toEqual([
      { groupId: "g1", score: 86, relevance: "high", reason: "Name matches the request terms." },
      { groupId: "g3", score: 84, relevance: "high", reason: "Name matches the request terms." },
      { groupId: "g2", score: 61, relevance: "medium", reason: "Available workspace source for review." },
    ]);
    state.settings.slots = [];
    expect(() => answer(state, "suggest_ai_groups", { input: { goal: "x" } })).toThrow(
      "Add at least one Workspace group before asking AI to suggest sources.",
    );
  });

  it("keeps one default provider", () => {
    const state = createPreviewState(NOW);
    const save = (input: Record<string, unknown>) =>
      answer<Array<{ id: string; isDefault: boolean; hasSecret: boolean; baseUrl: string | null }>>(state, "save_ai_provider", {
        input: { kind: "openAi", label: " A ", model: " m ", enabled: true, isDefault: false, apiKey: "", ...input },
      });
    const first = save({});
    expect(first[0].isDefault).toBe(true);
    const second = save({ kind: "openAiCompatible", baseUrl: " http://127.0.0.1:11434/v1 ", isDefault: true, apiKey: "key" });
    expect(second.map((p) => p.isDefault)).toEqual([false, true]);
    expect(second[1]).toMatchObject({ hasSecret: true, baseUrl: "http://127.0.0.1:11434/v1" });
    const left = answer<Array<{ isDefault: boolean }>>(state, "delete_ai_provider", { id: second[1].id });
    expect(left.map((p) => p.isDefault)).toEqual([true]);
  });
});

describe("preview profiles and review intents", () => {
  it("refuses names that hold links or secrets and names out of bounds", () => {
    const state = createPreviewState(NOW);
    const create = (name: string) => () => answer(state, "create_ai_local_profile", { input: { name } });
    const secret = "Profile name cannot include links, invite codes, tokens, or secrets.";
    expect(create("my joinchat group")).toThrow(secret);
    expect(create("see https://x.example")).toThrow(secret);
    expect(create("www.example.com list")).toThrow(secret);
    expect(create("key sk-abc123")).toThrow(secret);
    expect(answer<AiProfileState>(state, "create_ai_local_profile", { input: { name: "Risk-free flats" } }).profiles).toHaveLength(2);
    expect(create("   ")).toThrow("Profile name must be 1-60 characters.");
    expect(create("x".repeat(61))).toThrow("Profile name must be 1-60 characters.");
    const made = answer<AiProfileState>(state, "create_ai_local_profile", { input: { name: "  Flat   hunt " } });
    expect(made.profiles.map((p) => p.name)).toContain("Flat hunt");
    expect(made.profiles[1].id).toMatch(/^profile_[0-9a-f]{32}$/);
    expect(create("FLAT HUNT")).toThrow("A profile with this name already exists.");
  });

  it("selects, deletes and falls back to the default profile", () => {
    const state = createPreviewState(NOW);
    const made = answer<AiProfileState>(state, "create_ai_local_profile", { input: { name: "Cars" } });
    const id = made.profiles[1].id;
    expect(answer<AiProfileState>(state, "select_ai_local_profile", { input: { profileId: ` ${id} ` } }).activeProfileId).toBe(id);
    expect(() => answer(state, "delete_ai_local_profile", { input: { profileId: "profile_default" } })).toThrow(
      "Default profile cannot be deleted.",
    );
    const after = answer<AiProfileState>(state, "delete_ai_local_profile", { input: { profileId: id } });
    expect(after.activeProfileId).toBe("profile_default");
    expect(() => answer(state, "delete_ai_local_profile", { input: { profileId: id } })).toThrow("AI profile not found.");
    expect(() => answer(state, "select_ai_local_profile", { input: { profileId: id } })).toThrow("AI profile is not available.");
  });

  it("keeps one history entry per intent and the newest 20", () => {
    const state = createPreviewState(NOW);
    const save = (intentText: string, now: number) =>
      answer(state, "save_candidate_review_profile", { input: { profileId: "", intentText, providerId: null } }, now);
    save("2 rooms in Berlin", NOW);
    save(" 2 rooms in Berlin ", NOW + 1);
    let history = answer<Array<{ intentText: string; useCount: number }>>(state, "list_candidate_review_intents", {});
    expect(history).toHaveLength(1);
    expect(history[0].useCount).toBe(2);
    for (let i = 0; i < 20; i++) save(`intent ${i}`, NOW + 10 + i);
    history = answer(state, "list_candidate_review_intents", { input: { limit: 50 } });
    expect(history).toHaveLength(20);
    expect(history[0].intentText).toBe("intent 19");
    expect(history.map((h) => h.intentText)).not.toContain("2 rooms in Berlin");
    expect(answer<unknown[]>(state, "list_candidate_review_intents", { input: { limit: 0 } })).toHaveLength(1);
    expect(() => save("x", NOW)).not.toThrow();
    expect(() =>
      answer(state, "save_candidate_review_profile", { input: { profileId: "profile_x", intentText: "x" } }),
    ).toThrow("AI profile is not available.");
    expect(() =>
      answer(state, "save_candidate_review_profile", { input: { intentText: "x", providerId: "ai_missing" } }),
    ).toThrow("AI provider not found.");
  });

  it("sets and removes a group's review settings", () => {
    const state = createPreviewState(NOW);
    const set = (input: Record<string, unknown>) => answer<Config>(state, "set_candidate_review_slot", { input });
    expect(set({ groupId: " g1 ", enabled: true, profileId: "", sortMode: "ai" }).aiCandidateReviewSlots.g1).toEqual({
      enabled: true, profileId: null, sortMode: "ai",
    });
    expect(set({ groupId: "g1", enabled: false, profileId: null, sortMode: "bogus" }).aiCandidateReviewSlots.g1).toEqual({
      enabled: false, profileId: null, sortMode: "ai",
    });
    state.settings.aiCandidateReviewSlots.g1.sortMode = null;
    expect(set({ groupId: "g1", enabled: false, profileId: null, sortMode: null }).aiCandidateReviewSlots.g1).toBeUndefined();
    expect(() => set({ groupId: "nope", enabled: true })).toThrow("Group not found.");
    expect(() => set({ groupId: "g1", enabled: true, profileId: "profile_gone" })).toThrow("AI profile is not available.");
  });
});
