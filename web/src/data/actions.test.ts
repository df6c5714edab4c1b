import { describe, expect, it } from "vitest";
import { createActions } from "./actions";
import type { CommandName } from "./commands";
import { withJobModes, withLearning, withProfileState, withProviders } from "./merges";
import type { AiLocalProfile, AiProviderConfig, Config, RuntimeSnapshot } from "./types";
import { sampleRuntime, sampleSettings } from "../preview/samples";

const settings = (): Config => sampleSettings(0);
const snapshot = (marker: number): RuntimeSnapshot => ({ ...sampleRuntime(settings(), 0), generatedAt: marker });
const provider = (id: string): AiProviderConfig => ({
  id, kind: "openAi", label: id, model: "m", baseUrl: null, enabled: true, isDefault: false, hasSecret: false, createdAt: 1, updatedAt: 1,
});
const profile = (id: string, archivedAt?: number): AiLocalProfile => ({
  id, name: id, kind: "custom", createdAt: 1, updatedAt: 1, ...(archivedAt ? { archivedAt } : {}),
});

// The data layer's shared state around a scripted command table: answers by
// command name, a thrown text for a failing command, or a deferred answer.
function rig(answers: Partial<Record<CommandName, unknown>>) {
  const state = {
    config: settings() as Config | null,
    runtime: null as RuntimeSnapshot | null,
    notice: undefined as string | null | undefined,
    calls: [] as Array<[string, Record<string, unknown>]>,
  };
  const actions = createActions({
    call: async <T,>(name: CommandName, args?: Record<string, unknown>) => {
      state.calls.push([name, args ?? {}]);
      const answer = answers[name];
      if (answer instanceof Error) throw answer.message;
      if (answer instanceof Promise) return (await answer) as T;
      return answer as T;
    },
    setConfig: (c) => (state.config = c),
    mergeConfig: (merge) => (state.config = merge(state.config)),
    setRuntime: (r) => (state.runtime = r),
    setNotice: (t) => (state.notice = t),
  });
  return { state, actions };
}

describe("partial merges", () => {
  const base = settings();
  it.each([
    ["providers", withProviders([provider("ai_1")]), { aiProviders: [provider("ai_1")] }],
    ["job modes", withJobModes({ groupSelection: "auto", filterDrafting: "manual", candidateReview: "auto" }), { aiAssistantJobModes: { groupSelection: "auto", filterDrafting: "manual", candidateReview: "auto" } }],
    ["learning", withLearning({ enabled: true }), { aiLearning: { enabled: true } }],
    [
      "profile state",
      withProfileState({ profiles: [profile("p_live")], archivedProfiles: [profile("p_old", 5)], activeProfileId: "p_live" }),
      { aiLocalProfiles: [profile("p_live"), profile("p_old", 5)], activeAiProfileId: "p_live" },
    ],
  ] as const)("%s replace only their part", (_name, merge, part) => {
    expect(merge(base)).toEqual({ ...base, ...part });
    expect(merge(null)).toBeNull();
  });

  it("merges into the settings current when the answer arrives", async () => {
    let answer: (list: AiProviderConfig[]) => void = () => {};
    const { state, actions } = rig({ list_ai_providers: new Promise((resolve) => (answer = resolve)) });
    const pending = actions.listAiProviders();
    const fromEvent = { ...settings(), apiPort: 17875 };
    state.config = fromEvent;
    answer([provider("ai_late")]);
    await pending;
    expect(state.config).toEqual({ ...fromEvent, aiProviders: [provider("ai_late")] });
  });
});

describe("action effects", () => {
  it("saveGroup keeps the settings, names the moved groups and reads the runtime picture again", async () => {
    const config = { ...settings(), apiPort: 17873 };
    const { state, actions } = rig({
      save_group: { config, movedToStandby: ["Lisbon Rentals", "Haifa Rooms"] },
      get_runtime_status: snapshot(7),
    });
    const result = await actions.saveGroup({ name: "New", url: "https://web.telegram.org/k/#@new" });
    expect(result.movedToStandby).toHaveLength(2);
    expect(state.config).toEqual(config);
    expect(state.notice).toBe("Active window limit reached — moved to standby: Lisbon Rentals, Haifa Rooms.");
    expect(state.runtime?.generatedAt).toBe(7);
    expect(state.calls).toEqual([
      ["save_group", { id: undefined, name: "New", url: "https://web.telegram.org/k/#@new", browser: undefined }],
      ["get_runtime_status", {}],
    ]);
  });

  it.each([
    ["setBrowser", "set_browser", "New window limit is lower — moved to standby: A."],
    ["setLimitOverride", "set_active_limit_override", "Limit lowered — moved to standby: A."],
    ["setStandby", "set_standby", undefined],
  ] as const)("%s notices moved names by its own words", async (action, command, notice) => {
    const { state, actions } = rig({ [command]: { config: settings(), movedToStandby: ["A"] }, get_runtime_status: snapshot(1) });
    if (action === "setBrowser") await actions.setBrowser("chrome");
    else if (action === "setLimitOverride") await actions.setLimitOverride(3);
    else await actions.setStandby("g1", true);
    expect(state.notice).toBe(notice);
    expect(state.runtime?.generatedAt).toBe(1);
  });

  it("shows no notice when nothing moved", async () => {
    const { state, actions } = rig({ save_group: { config: settings(), movedToStandby: [] }, get_runtime_status: snapshot(1) });
    await actions.saveGroup({ name: "x", url: "y" });
    expect(state.notice).toBeUndefined();
  });

  it.each<[string, string, string | undefined, string]>([
    ["add_keyword", "studio", "#@rent", "Term “studio” queued — applies to this group within seconds."],
    ["add_keyword", "studio", undefined, "Term “studio” queued — applies to all groups within seconds."],
    ["add_negative", "agency", "#@rent", "Excluded word “agency” queued — applies to this group within seconds."],
    ["set_keywords", "a, b", undefined, "Search terms queued — apply to all groups within seconds."],
    ["set_negative_keywords", "c", "#@rent", "Excluded words queued — apply to this group within seconds."],
    ["stop_monitoring", "", "#@rent", "Stopping..."],
    ["start_monitoring", "", "#@rent", "Starting..."],
    ["focus_window", "", "#@rent", "Focusing..."],
    ["clear_feed", "", "#@rent", "Feed clear queued — applies to this group within seconds."],
    ["set_filter_profile", "{}", "#@rent", "Command queued."],
  ])("queueTermCommand %s %j for %s", async (kind, value, target, notice) => {
    const { state, actions } = rig({ queue_term_command: snapshot(3) });
    await actions.queueTermCommand(kind, value, target);
    expect(state.notice).toBe(notice);
    expect(state.runtime?.generatedAt).toBe(3);
    expect(state.calls[0]).toEqual(["queue_term_command", { kind, value, target }]);
  });

  it.each<[string, string, string]>([
    ["kestrill_bot_connect", "", "Kestrill Bot connect queued."],
    ["kestrill_bot_refresh", "", "Kestrill Bot refresh queued."],
    ["set_browser_notifications", "true", "Browser notifications turning on."],
    ["set_browser_notifications", "false", "Browser notifications turning off."],
    ["retry_failed_delivery", "", "Retrying failed deliveries."],
    ["clear_extension_dashboard", "", "Extension dashboard clear queued."],
    ["set_relay_enabled", "true", "Telegram alerts turning on."],
    ["set_relay_enabled", "TRUE", "Telegram alerts turning off."],
    ["something_new", "", "Extension command queued."],
  ])("queueExtensionCommand %s %j", async (kind, value, notice) => {
    const { state, actions } = rig({ queue_extension_command: snapshot(4) });
    await actions.queueExtensionCommand("inst-0001", kind, value);
    expect(state.notice).toBe(notice);
  });

  it("queueExtensionCommand sends an empty value when none is given", async () => {
    const { state, actions } = rig({ queue_extension_command: snapshot(4) });
    await actions.queueExtensionCommand("inst-0001", "kestrill_bot_connect");
    expect(state.calls[0]).toEqual(["queue_extension_command", { instanceId: "inst-0001", kind: "kestrill_bot_connect", value: "" }]);
  });

  it.each([
    [{ success: true, savedGroups: 1 }, "Applied to 1 group."],
    [{ success: true, savedGroups: 0 }, "Applied to 0 groups."],
    [{ success: true, savedGroups: 3 }, "Applied to 3 groups."],
    [{ success: false, savedGroups: 0 }, "Nothing was applied. Rejected: AI apply was rejected."],
    [{ success: false, savedGroups: 0, rejectedReason: "Draft is stale." }, "Nothing was applied. Rejected: Draft is stale."],
  ])("applyAiSearchDraft %j", async (result, notice) => {
    const { state, actions } = rig({ apply_ai_search_draft: result, get_runtime_status: snapshot(5) });
    await actions.applyAiSearchDraft({ groupIds: [] } as never, { draftInstanceId: "d1" });
    expect(state.notice).toBe(notice);
    expect(state.runtime?.generatedAt).toBe(5);
    expect(state.calls[0][1]).toEqual({ input: { draft: { groupIds: [] }, draftInstanceId: "d1", learningContext: undefined } });
  });

  it.each([
    [true, "Local profile memory is ready for future approved actions and corrections."],
    [false, "Local profile memory is paused."],
  ])("setAiLearningEnabled(%s) merges the switch and says so", async (enabled, notice) => {
    const { state, actions } = rig({ set_ai_learning_enabled: { settings: { enabled }, summary: {} } });
    await actions.setAiLearningEnabled(enabled);
    expect(state.config?.aiLearning).toEqual({ enabled });
    expect(state.notice).toBe(notice);
  });

  it.each([
    [true, "Local profile memory cleared."],
    [false, "No local profile memory was stored."],
  ])("clearAiLearning removed=%s", async (removed, notice) => {
    const { state, actions } = rig({ clear_ai_learning: { existed: removed, removed } });
    await actions.clearAiLearning();
    expect(state.notice).toBe(notice);
  });

  it.each<[string, unknown]>([
    ["saveGroup", { name: "x", url: "y" }],
    ["removeGroup", "g1"],
    ["setApiPort", 80],
    ["approvePairing", "pr_1"],
    ["queueTermCommand", "add_keyword"],
    ["saveAiProvider", {}],
    ["createAiLocalProfile", "name"],
    ["applyAiSearchDraft", {}],
  ])("a failing %s rejects with the sentence and changes nothing", async (name, arg) => {
    const failing = Object.fromEntries(
      [
        "save_group", "remove_group", "set_api_port", "approve_pairing", "queue_term_command",
        "save_ai_provider", "create_ai_local_profile", "apply_ai_search_draft",
      ].map((c) => [c, new Error("Pick a port of 1024 or higher.")]),
    );
    const { state, actions } = rig(failing);
    const before = structuredClone(state.config);
    const action = (actions as unknown as Record<string, (a: unknown) => Promise<unknown>>)[name];
    await expect(action(arg)).rejects.toBe("Pick a port of 1024 or higher.");
    expect(state.config).toEqual(before);
    expect(state.runtime).toBeNull();
    expect(state.notice).toBeUndefined();
    expect(state.calls).toHaveLength(1);
  });

  it("restartApiServer ignores the answer and reads the runtime picture", async () => {
    const { state, actions } = rig({ restart_api_server: null, get_runtime_status: snapshot(9) });
    await actions.restartApiServer();
    expect(state.runtime?.generatedAt).toBe(9);
  });

  it("listCandidateReviewIntents sends an empty record when given none", async () => {
    const { state, actions } = rig({ list_candidate_review_intents: [] });
    await actions.listCandidateReviewIntents();
    expect(state.calls[0]).toEqual(["list_candidate_review_intents", { input: {} }]);
  });
});
