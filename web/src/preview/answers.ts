// Preview mode: every desktop command answered from in-memory sample data,
// so the page works in an ordinary browser. Commands that change settings
// change the preview copy; answers never share the preview state.
import { COMMAND_NAMES, type CommandName } from "../data/commands";
import type {
  AiLearningSummary,
  AiSearchDraft,
  Config,
  SaveResult,
  WorkspaceReport,
} from "../data/types";
import { localDraft, localSuggestions } from "./drafts";
import { listIntents, saveReviewProfile, setReviewSlot } from "./intents";
import { createProfile, deleteProfile, profileState, renameProfile, selectProfile } from "./profiles";
import { deleteProvider, jobProvider, saveProvider, testProvider } from "./providers";
import { deleteReportRows, queryReportRows } from "./reports";
import { sampleBrowsers, sampleRuntime, sampleSystemLoad } from "./samples";
import { copy, type PreviewState } from "./state";

export { createPreviewState, type PreviewState } from "./state";

type Args = Record<string, unknown>;

function record<T>(args: Args, key: string): Partial<T> {
  const value = args[key];
  return value && typeof value === "object" ? (value as Partial<T>) : {};
}

function learningSummary(state: PreviewState): AiLearningSummary {
  const { enabled } = state.settings.aiLearning;
  const count = state.learning.eventCount;
  return {
    enabled,
    eventCount: count,
    status: !enabled ? "off" : count === 0 ? "new" : count < 50 ? "learning" : "personalized",
    ...(state.learning.lastUpdatedAt ? { lastUpdatedAt: state.learning.lastUpdatedAt } : {}),
  };
}

const saveResult = (settings: Config): SaveResult => ({ config: copy(settings), movedToStandby: [] });

function reorder(settings: Config, groupIds: unknown): void {
  if (!Array.isArray(groupIds) || groupIds.length !== settings.slots.length) return;
  const standby = new Map(settings.slots.map((s) => [s.groupId, s.standby]));
  if (new Set(groupIds).size !== groupIds.length || !groupIds.every((id) => standby.has(id))) return;
  settings.slots = groupIds.map((groupId: string, i) => ({ slot: i + 1, groupId, standby: standby.get(groupId)! }));
}

export function previewAnswer(state: PreviewState, name: CommandName, args: Args, now: number = Date.now()): unknown {
  const settings = state.settings;
  const runtime = () => sampleRuntime(settings, now);
  switch (name) {
    case "get_config":
      return copy(settings);
    case "get_runtime_status":
      return runtime();
    case "get_browser_availability":
      return sampleBrowsers();
    case "get_system_load":
      return sampleSystemLoad(now);

    case "list_ai_providers":
      return copy(settings.aiProviders);
    case "save_ai_provider":
      return saveProvider(settings, record(args, "input"), now);
    case "delete_ai_provider":
      return deleteProvider(settings, args.id);
    case "test_ai_provider":
      return testProvider(settings, args.providerId);
    case "draft_ai_search_profile": {
      const input = record<{ providerId: string; groupIds: string[]; goal: string }>(args, "input");
      const providerId = jobProvider(settings, input.providerId) ?? "preview-provider";
      return localDraft(String(input.goal ?? ""), providerId, [...(input.groupIds ?? [])], now);
    }
    case "suggest_ai_groups": {
      const input = record<{ providerId: string; goal: string; maxSuggestions: number }>(args, "input");
      if (settings.slots.length === 0) throw new Error("Add at least one Workspace group before asking AI to suggest sources.");
      const providerId = jobProvider(settings, input.providerId);
      if (!providerId) throw new Error("Set up an AI provider first.");
      return localSuggestions(settings, String(input.goal ?? ""), providerId, input.maxSuggestions, now);
    }
    case "apply_ai_search_draft": {
      const draft = record<{ draft: AiSearchDraft }>(args, "input").draft;
      const groupIds = draft?.groupIds ?? [];
      for (const id of groupIds) settings.aiDesiredProfiles[id] = copy(draft!.filterProfile);
      return {
        success: true,
        mode: "manual",
        validatedGroups: groupIds.length,
        savedGroups: groupIds.length,
        queuedCommands: groupIds.length,
        pendingDeliveryGroups: 0,
        auditRecordId: `ai_apply_${now}`,
      };
    }
    case "set_ai_assistant_job_modes":
      settings.aiAssistantJobModes = copy(args.modes as Config["aiAssistantJobModes"]);
      return copy(settings.aiAssistantJobModes);
    case "set_ai_learning_enabled":
      settings.aiLearning = { enabled: Boolean(args.enabled) };
      return { settings: copy(settings.aiLearning), summary: learningSummary(state) };
    case "get_ai_learning_summary":
      return learningSummary(state);
    case "clear_ai_learning": {
      const existed = state.learning.eventCount > 0;
      state.learning = { eventCount: 0, lastUpdatedAt: null };
      return { existed, removed: existed };
    }

    case "list_ai_local_profiles":
      return profileState(settings, now);
    case "create_ai_local_profile":
      return createProfile(settings, record<{ name: string }>(args, "input").name, now);
    case "rename_ai_local_profile": {
      const input = record<{ profileId: string; name: string }>(args, "input");
      return renameProfile(settings, input.profileId, input.name, now);
    }
    case "select_ai_local_profile":
      return selectProfile(settings, record<{ profileId: string }>(args, "input").profileId, now);
    case "delete_ai_local_profile":
      return deleteProfile(settings, record<{ profileId: string }>(args, "input").profileId, now);

    case "save_candidate_review_profile":
      return saveReviewProfile(state, record(args, "input"), now);
    case "list_candidate_review_intents":
      return listIntents(state, record(args, "input"));
    case "set_candidate_review_slot":
      return setReviewSlot(settings, record(args, "input"), now);
    case "query_report_matches":
      return queryReportRows(state, runtime(), record(args, "input"));
    case "delete_report_matches":
      return deleteReportRows(state, record<{ sourceItemIds: string[] }>(args, "input").sourceItemIds);

    case "set_theme":
      settings.theme = String(args.theme ?? "");
      return copy(settings);
    case "set_browser":
      settings.browser = args.browser as Config["browser"];
      return saveResult(settings);
    case "save_group":
    case "set_active_limit_override":
      return saveResult(settings);
    case "set_standby": {
      const slot = settings.slots.find((s) => s.groupId === args.groupId);
      if (slot) slot.standby = Boolean(args.standby);
      return saveResult(settings);
    }
    case "reorder_workspace_slots":
      reorder(settings, args.groupIds);
      return copy(settings);
    case "open_workspace":
    case "restore_workspace":
      return { launched: [1, 2], focusedExisting: [], skippedActive: [], errors: [] } satisfies WorkspaceReport;
    case "queue_term_command":
    case "queue_extension_command":
    case "launch_slot":
    case "focus_slot":
    case "simulate_heartbeat":
    case "approve_pairing":
    case "deny_pairing":
      return runtime();
    default:
      if (!(COMMAND_NAMES as readonly string[]).includes(name)) throw new Error(`Command ${name} not found`);
      return copy(settings);
  }
}
