// Every desktop command as a named action: the call with its argument keys,
// what the result replaces in the shared state, the notice it sets and
// whether the runtime picture is read again. No action catches: a failed
// command rejects before any of its effects happen.
import type { CallCommand } from "./commands";
import { withJobModes, withLearning, withProfileState, withProviders, type ConfigMerge } from "./merges";
import {
  applyDraftNotice,
  clearLearningNotice,
  extensionCommandNotice,
  learningSwitchNotice,
  movedToStandbyNotice,
  termCommandNotice,
} from "./notices";
import type {
  AiApplyResult,
  AiAssistantJobModes,
  AiGroupSelectionDraft,
  AiLearningSettingsResult,
  AiLearningSummary,
  AiProfileState,
  AiProviderConfig,
  AiProviderHealth,
  AiSearchDraft,
  ApplyAiSearchDraftOptions,
  Browser,
  CandidateReviewIntentRecord,
  ClearAiLearningResult,
  Config,
  DeleteReportMatchesInput,
  DraftAiSearchInput,
  GroupInput,
  ListCandidateReviewIntentsInput,
  QueryReportMatchesInput,
  ReportMatchesResult,
  RuntimeSnapshot,
  SaveAiProviderInput,
  SaveCandidateReviewProfileInput,
  SaveResult,
  SetCandidateReviewSlotInput,
  SuggestAiGroupsInput,
  SystemLoadSnapshot,
  WorkspaceReport,
} from "./types";

export interface ActionDeps {
  call: CallCommand;
  setConfig: (config: Config) => void;
  mergeConfig: (merge: ConfigMerge) => void;
  setRuntime: (runtime: RuntimeSnapshot) => void;
  setNotice: (text?: string | null) => void;
}

export function createActions({ call, setConfig, mergeConfig, setRuntime, setNotice }: ActionDeps) {
  const refresh = async (): Promise<RuntimeSnapshot> => {
    const runtime = await call<RuntimeSnapshot>("get_runtime_status");
    setRuntime(runtime);
    return runtime;
  };

  const noticeIf = (text: string | null) => {
    if (text) setNotice(text);
  };

  const saved = async (result: SaveResult, movedPrefix: string | null): Promise<SaveResult> => {
    setConfig(result.config);
    if (movedPrefix) noticeIf(movedToStandbyNotice(movedPrefix, result.movedToStandby));
    await refresh();
    return result;
  };

  const profiles = async (name: Parameters<CallCommand>[0], args?: Record<string, unknown>) => {
    const state = await call<AiProfileState>(name, args);
    mergeConfig(withProfileState(state));
    return state;
  };

  const providers = async (name: Parameters<CallCommand>[0], args: Record<string, unknown>, notice: string | null) => {
    const list = await call<AiProviderConfig[]>(name, args);
    mergeConfig(withProviders(list));
    noticeIf(notice);
    return list;
  };

  return {
    refresh,
    getSystemLoad: () => call<SystemLoadSnapshot>("get_system_load"),

    // Groups, slots and settings.
    saveGroup: async (group: GroupInput) =>
      saved(
        await call<SaveResult>("save_group", { id: group.id, name: group.name, url: group.url, browser: group.browser }),
        "Active window limit reached",
      ),
    removeGroup: async (id: string): Promise<void> => {
      setConfig(await call<Config>("remove_group", { id }));
      setNotice("Group removed — disconnect queued.");
      await refresh();
    },
    setBrowser: async (browser: Browser) =>
      saved(await call<SaveResult>("set_browser", { browser }), "New window limit is lower"),
    setLimitOverride: async (limit: number | null) =>
      saved(await call<SaveResult>("set_active_limit_override", { limit }), "Limit lowered"),
    setStandby: async (groupId: string, standby: boolean): Promise<void> => {
      await saved(await call<SaveResult>("set_standby", { groupId, standby }), null);
    },
    reorderSlots: async (groupIds: string[]): Promise<void> => {
      setConfig(await call<Config>("reorder_workspace_slots", { groupIds }));
      await refresh();
    },
    setTheme: async (theme: string): Promise<void> => {
      setConfig(await call<Config>("set_theme", { theme }));
    },

    // Windows.
    launchSlot: async (slot: number): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("launch_slot", { slot }));
    },
    focusSlot: async (slot: number): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("focus_slot", { slot }));
    },
    openWorkspace: async (): Promise<WorkspaceReport> => {
      const report = await call<WorkspaceReport>("open_workspace");
      await refresh();
      return report;
    },
    restoreWorkspace: async (): Promise<WorkspaceReport> => {
      const report = await call<WorkspaceReport>("restore_workspace");
      await refresh();
      return report;
    },
    simulateHeartbeat: async (slot: number): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("simulate_heartbeat", { slot }));
    },
    openExternal: async (url: string): Promise<void> => {
      await call<null>("open_external", { url });
    },

    // Pairing, the local API and the extension's commands.
    queueTermCommand: async (kind: string, value: string, target?: string | null): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("queue_term_command", { kind, value, target: target ?? undefined }));
      setNotice(termCommandNotice(kind, value, target));
    },
    queueExtensionCommand: async (instanceId: string, kind: string, value = ""): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("queue_extension_command", { instanceId, kind, value }));
      setNotice(extensionCommandNotice(kind, value));
    },
    approvePairing: async (id: string): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("approve_pairing", { id }));
    },
    denyPairing: async (id: string): Promise<void> => {
      setRuntime(await call<RuntimeSnapshot>("deny_pairing", { id }));
    },
    regenerateToken: async (): Promise<void> => {
      setConfig(await call<Config>("regenerate_token"));
    },
    // Answers the refreshed runtime picture: whether the server runs after the change.
    setApiPort: async (port: number): Promise<RuntimeSnapshot> => {
      setConfig(await call<Config>("set_api_port", { port }));
      return refresh();
    },
    restartApiServer: async (): Promise<void> => {
      await call<null>("restart_api_server");
      await refresh();
    },

    // AI providers, drafts and the learning store.
    listAiProviders: () => providers("list_ai_providers", {}, null),
    saveAiProvider: (input: SaveAiProviderInput) => providers("save_ai_provider", { input }, "AI provider saved."),
    deleteAiProvider: (id: string) => providers("delete_ai_provider", { id }, "AI provider removed."),
    testAiProvider: (providerId: string) => call<AiProviderHealth>("test_ai_provider", { providerId }),
    draftAiSearchProfile: (input: DraftAiSearchInput) => call<AiSearchDraft>("draft_ai_search_profile", { input }),
    suggestAiGroups: (input: SuggestAiGroupsInput) => call<AiGroupSelectionDraft>("suggest_ai_groups", { input }),
    applyAiSearchDraft: async (draft: AiSearchDraft, options: ApplyAiSearchDraftOptions = {}) => {
      const result = await call<AiApplyResult>("apply_ai_search_draft", {
        input: { draft, draftInstanceId: options.draftInstanceId, learningContext: options.learningContext },
      });
      setNotice(applyDraftNotice(result));
      await refresh();
      return result;
    },
    setAiAssistantJobModes: async (modes: AiAssistantJobModes) => {
      const stored = await call<AiAssistantJobModes>("set_ai_assistant_job_modes", { modes });
      mergeConfig(withJobModes(stored));
      return stored;
    },
    setAiLearningEnabled: async (enabled: boolean) => {
      const result = await call<AiLearningSettingsResult>("set_ai_learning_enabled", { enabled });
      mergeConfig(withLearning(result.settings));
      setNotice(learningSwitchNotice(result.settings.enabled));
      return result;
    },
    getAiLearningSummary: () => call<AiLearningSummary>("get_ai_learning_summary"),
    clearAiLearning: async () => {
      const result = await call<ClearAiLearningResult>("clear_ai_learning");
      setNotice(clearLearningNotice(result.removed));
      return result;
    },

    // AI local profiles.
    listAiLocalProfiles: () => profiles("list_ai_local_profiles"),
    createAiLocalProfile: (name: string) => profiles("create_ai_local_profile", { input: { name } }),
    renameAiLocalProfile: (profileId: string, name: string) =>
      profiles("rename_ai_local_profile", { input: { profileId, name } }),
    selectAiLocalProfile: (profileId: string) => profiles("select_ai_local_profile", { input: { profileId } }),
    deleteAiLocalProfile: (profileId: string) => profiles("delete_ai_local_profile", { input: { profileId } }),

    // Candidate review and reports.
    saveCandidateReviewProfile: async (input: SaveCandidateReviewProfileInput) => {
      const config = await call<Config>("save_candidate_review_profile", { input });
      setConfig(config);
      return config;
    },
    listCandidateReviewIntents: (input: ListCandidateReviewIntentsInput = {}) =>
      call<CandidateReviewIntentRecord[]>("list_candidate_review_intents", { input }),
    setCandidateReviewSlot: async (input: SetCandidateReviewSlotInput) => {
      const config = await call<Config>("set_candidate_review_slot", { input });
      setConfig(config);
      return config;
    },
    queryReportMatches: (input: QueryReportMatchesInput) =>
      call<ReportMatchesResult>("query_report_matches", { input }),
    deleteReportMatches: (input: DeleteReportMatchesInput) =>
      call<{ deletedCount: number }>("delete_report_matches", { input }),
  };
}

export type HelperActions = ReturnType<typeof createActions>;
