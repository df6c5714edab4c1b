import { describe, expect, it } from "vitest";
import type { AiLocalProfile, AiProfileState, AiProviderConfig, Config } from "../data/types";
import { sampleSettings } from "../preview/samples";
import {
  editProviderForm,
  fallbackProfileState,
  holdsProfile,
  intentStateLine,
  newProviderForm,
  primaryProvider,
  providerSummary,
  reviewProviderInUse,
  savedProvider,
  saveProviderInput,
  withoutProfile,
} from "./assistant";

const provider = (id: string, part: Partial<AiProviderConfig> = {}): AiProviderConfig => ({
  id,
  kind: "openAi",
  label: id,
  model: "gpt-4.1-mini",
  baseUrl: null,
  enabled: true,
  isDefault: false,
  hasSecret: true,
  createdAt: 1,
  updatedAt: 1,
  ...part,
});
const profile = (id: string, part: Partial<AiLocalProfile> = {}): AiLocalProfile => ({
  id,
  name: id,
  kind: "custom",
  createdAt: 1,
  updatedAt: 1,
  ...part,
});
const settings = (part: Partial<Config>): Config => ({ ...sampleSettings(0), ...part });

describe("provider form", () => {
  it.each([
    ["openAi", 0, { label: "OpenAI", model: "gpt-4.1-mini", baseUrl: "", isDefault: true }],
    ["anthropic", 2, { label: "Claude", model: "claude-3-5-sonnet-latest", baseUrl: "", isDefault: false }],
    ["openRouter", 1, { label: "OpenRouter", model: "google/gemma-4-26b-a4b-it:free", baseUrl: "", isDefault: false }],
    ["openAiCompatible", 1, { label: "Local model", model: "llama3.1", baseUrl: "http://localhost:11434/v1", isDefault: false }],
  ] as const)("a new %s provider with %i saved starts with its kind's values", (kind, count, values) => {
    expect(newProviderForm(kind, count)).toEqual({ kind, editingId: null, apiKey: "", enabled: true, ...values });
  });

  it("sends no id for a new provider and no base URL for a kind without one", () => {
    const form = { ...newProviderForm("openAi", 0), baseUrl: "http://stale.example/v1", apiKey: "sk-1" };
    const input = saveProviderInput(form);
    expect(input).not.toHaveProperty("id");
    expect(input).toEqual({ kind: "openAi", label: "OpenAI", model: "gpt-4.1-mini", baseUrl: null, apiKey: "sk-1", enabled: true, isDefault: true });
  });

  it("edits a provider with an empty key field and sends its id and base URL", () => {
    const local = provider("ai_local", { kind: "openAiCompatible", baseUrl: "http://127.0.0.1:8080/v1", isDefault: true });
    const form = editProviderForm(local);
    expect(form).toMatchObject({ editingId: "ai_local", apiKey: "", baseUrl: "http://127.0.0.1:8080/v1", isDefault: true });
    expect(saveProviderInput(form)).toMatchObject({ id: "ai_local", baseUrl: "http://127.0.0.1:8080/v1", apiKey: "" });
  });
});

describe("providers shown and chosen", () => {
  it.each([
    ["the enabled default", [provider("a"), provider("b", { isDefault: true })], "b"],
    ["the first when the default is disabled", [provider("a"), provider("b", { isDefault: true, enabled: false })], "a"],
    ["none without providers", [], undefined],
  ])("primary provider: %s", (_name, list, id) => {
    expect(primaryProvider(list)?.id).toBe(id);
  });

  it.each([
    ["the chosen one", "b", "b"],
    ["the primary when none was chosen", "", "c"],
    ["the primary when the chosen one is gone", "deleted", "c"],
  ])("review provider in use: %s", (_name, chosen, id) => {
    const list = [provider("a", { enabled: false, isDefault: true }), provider("b"), provider("c", { isDefault: true })];
    expect(reviewProviderInUse(chosen, list)?.id).toBe(id);
  });

  it("picks the edited provider, else the newest of the same kind, label and model, else the first", () => {
    const list = [
      provider("first", { label: "Other" }),
      provider("old", { label: "Mine", updatedAt: 5 }),
      provider("new", { label: "Mine", updatedAt: 9 }),
      provider("claude", { kind: "anthropic", label: "Mine", updatedAt: 20 }),
    ];
    const form = { ...newProviderForm("openAi", 4), label: " Mine ", model: "gpt-4.1-mini " };
    expect(savedProvider(list, form)?.id).toBe("new");
    expect(savedProvider(list, { ...form, editingId: "old" })?.id).toBe("old");
    expect(savedProvider(list, { ...form, label: "Unknown" })?.id).toBe("first");
  });

  it.each([
    [provider("a"), "OpenAI API · gpt-4.1-mini"],
    [provider("b", { kind: "openAiCompatible", model: "llama3.1", baseUrl: "http://localhost:11434/v1" }), "Local or custom · llama3.1 · http://localhost:11434/v1"],
    [provider("c", { kind: "openAiCompatible", model: "llama3.1", baseUrl: null }), "Local or custom · llama3.1"],
  ])("summary of %o", (p, text) => {
    expect(providerSummary(p)).toBe(text);
  });
});

describe("profiles", () => {
  it("orders the settings' profiles default first, then newest, then by name, without archived ones", () => {
    const state = fallbackProfileState(
      settings({
        aiLocalProfiles: [
          profile("p_b", { name: "Beta", updatedAt: 5 }),
          profile("p_a", { name: "Alpha", updatedAt: 5 }),
          profile("p_new", { name: "Zulu", updatedAt: 9 }),
          profile("p_gone", { archivedAt: 3 }),
          profile("profile_default", { name: "Default", kind: "default", updatedAt: 1 }),
        ],
        activeAiProfileId: "p_b",
      }),
    );
    expect(state.profiles.map((p) => p.id)).toEqual(["profile_default", "p_new", "p_a", "p_b"]);
    expect(state.archivedProfiles).toEqual([]);
    expect(state.activeProfileId).toBe("p_b");
  });

  it.each([
    ["an archived active id falls back to the first profile", [profile("p_1"), profile("p_2", { archivedAt: 2 })], "p_2", "p_1"],
    ["no profile at all falls back to the default id", [], "p_1", "profile_default"],
  ])("%s", (_name, aiLocalProfiles, activeAiProfileId, active) => {
    expect(fallbackProfileState(settings({ aiLocalProfiles, activeAiProfileId })).activeProfileId).toBe(active);
  });

  it("shows a deletion at once without the profile in either list and with the default active", () => {
    const state: AiProfileState = {
      profiles: [profile("profile_default", { kind: "default" }), profile("p_1")],
      archivedProfiles: [profile("p_1", { archivedAt: 4 }), profile("p_old", { archivedAt: 3 })],
      activeProfileId: "p_1",
    };
    const shown = withoutProfile(state, "p_1");
    expect(shown).toEqual({
      profiles: [profile("profile_default", { kind: "default" })],
      archivedProfiles: [profile("p_old", { archivedAt: 3 })],
      activeProfileId: "profile_default",
    });
    expect(holdsProfile(state, "p_1")).toBe(true);
    expect(holdsProfile(shown, "p_1")).toBe(false);
    expect(holdsProfile({ ...shown, archivedProfiles: [profile("p_1")] }, "p_1")).toBe(true);
  });
});

describe("intent state line", () => {
  it.each([
    ["the saved intent", "studio near the park", "studio near the park", "Saved for AI Review."],
    ["the saved intent with spaces around it", "  studio near the park \n", "studio near the park", "Saved for AI Review."],
    ["another description", "two rooms", "studio near the park", "Saved intent differs from this description."],
    ["an empty description while an intent is saved", "", "studio near the park", "Saved intent differs from this description."],
    ["a description and nothing saved", "two rooms", "", "Not saved yet."],
    ["nothing at all", "   ", "", "Not saved yet."],
  ])("%s", (_name, description, saved, line) => {
    expect(intentStateLine(description, saved)).toBe(line);
  });
});
