// Candidate-review settings and the intent history in preview mode.
import type {
  CandidateReviewIntentRecord,
  Config,
  ListCandidateReviewIntentsInput,
  SaveCandidateReviewProfileInput,
  SetCandidateReviewSlotInput,
} from "../data/types";
import { availableProfile, DEFAULT_PROFILE_ID, normaliseProfiles } from "./profiles";
import type { PreviewState } from "./state";
import { cut, trimmed } from "./text";

const HISTORY_LIMIT = 20;

function remember(state: PreviewState, entry: Omit<CandidateReviewIntentRecord, "intentId" | "intentHash" | "createdAtMs" | "updatedAtMs" | "useCount">, now: number): void {
  const at = state.intents.findIndex(
    (e) => e.profileId === entry.profileId && e.intentText === entry.intentText && e.providerId === entry.providerId,
  );
  if (at >= 0) {
    const [found] = state.intents.splice(at, 1);
    state.intents.unshift({ ...found, updatedAtMs: now, useCount: found.useCount + 1 });
  } else {
    let codes = 0;
    for (let i = 0; i < entry.intentText.length; i++) codes += entry.intentText.charCodeAt(i);
    state.intents.unshift({
      intentId: `candidate_review_intent_demo_${now}`,
      intentHash: `demo_${codes}`,
      ...entry,
      createdAtMs: now,
      updatedAtMs: now,
      useCount: 1,
    });
  }
  state.intents.splice(HISTORY_LIMIT);
}

export function saveReviewProfile(state: PreviewState, input: Partial<SaveCandidateReviewProfileInput>, now: number): Config {
  const settings = state.settings;
  normaliseProfiles(settings, now);
  const profileId = trimmed(input.profileId) || DEFAULT_PROFILE_ID;
  if (!availableProfile(settings, profileId)) throw new Error("AI profile is not available.");
  const providerId = trimmed(input.providerId) || null;
  const provider = providerId ? settings.aiProviders.find((p) => p.id === providerId) : undefined;
  if (providerId && !provider) throw new Error("AI provider not found.");
  const strictness = trimmed(input.strictness).toLowerCase();
  const intentText = cut(trimmed(input.intentText), 1000);
  const reviewPresetId = cut(trimmed(input.reviewPresetId), 80) || null;
  const stored = {
    intentText,
    updatedAtMs: now,
    providerId,
    strictness: strictness === "normal" || strictness === "strict" ? strictness : null,
    reviewPresetId,
  };
  settings.aiCandidateReviewProfiles[profileId] = stored;
  if (intentText) {
    remember(
      state,
      {
        profileId,
        intentText,
        providerId,
        modelId: provider?.model ?? null,
        promptVersion: "candidateReview.v1.1",
        strictness: stored.strictness,
        reviewPresetId,
      },
      now,
    );
  }
  return structuredClone(settings);
}

export function listIntents(state: PreviewState, input: ListCandidateReviewIntentsInput | null | undefined): CandidateReviewIntentRecord[] {
  const profileId = trimmed(input?.profileId);
  const given = input?.limit;
  const limit = typeof given === "number" ? Math.min(50, Math.max(1, given)) : 20;
  return structuredClone(
    state.intents
      .filter((e) => !profileId || e.profileId === profileId)
      .sort((a, b) => b.updatedAtMs - a.updatedAtMs)
      .slice(0, limit),
  );
}

export function setReviewSlot(settings: Config, input: Partial<SetCandidateReviewSlotInput>, now: number): Config {
  const groupId = trimmed(input.groupId);
  if (!settings.groups.some((g) => g.id === groupId)) throw new Error("Group not found.");
  normaliseProfiles(settings, now);
  const profileId = trimmed(input.profileId) || null;
  if (profileId && !availableProfile(settings, profileId)) throw new Error("AI profile is not available.");
  const previous = settings.aiCandidateReviewSlots[groupId];
  const sortMode = input.sortMode === "time" || input.sortMode === "ai" ? input.sortMode : (previous?.sortMode ?? null);
  const enabled = Boolean(input.enabled);
  if (!enabled && !profileId && !sortMode) delete settings.aiCandidateReviewSlots[groupId];
  else settings.aiCandidateReviewSlots[groupId] = { enabled, profileId, sortMode };
  return structuredClone(settings);
}
