// What the AI Assistance screen derives: the provider kinds and the provider
// form, the primary and the saved provider, the profile state it shows before
// and during its own commands, and the review intent's state line.
import type {
  AiLocalProfile,
  AiProfileState,
  AiProviderConfig,
  AiProviderKind,
  Config,
  SaveAiProviderInput,
} from "../data/types";

export const DEFAULT_PROFILE_ID = "profile_default";

export interface ProviderKindInfo {
  kind: AiProviderKind;
  listLabel: string;
  newLabel: string;
  model: string;
}

export const PROVIDER_KINDS: readonly ProviderKindInfo[] = [
  { kind: "openAi", listLabel: "OpenAI API", newLabel: "OpenAI", model: "gpt-4.1-mini" },
  { kind: "anthropic", listLabel: "Claude API", newLabel: "Claude", model: "claude-3-5-sonnet-latest" },
  { kind: "openRouter", listLabel: "OpenRouter API", newLabel: "OpenRouter", model: "google/gemma-4-26b-a4b-it:free" },
  { kind: "openAiCompatible", listLabel: "Local or custom", newLabel: "Local model", model: "llama3.1" },
];

// A local model server on this computer: the base URL a new local provider starts with.
export const LOCAL_BASE_URL = "http://localhost:11434/v1";

export function kindInfo(kind: AiProviderKind): ProviderKindInfo | undefined {
  return PROVIDER_KINDS.find((k) => k.kind === kind);
}

// ---- providers -------------------------------------------------------------

export interface ProviderForm {
  kind: AiProviderKind;
  editingId: string | null;
  label: string;
  model: string;
  baseUrl: string;
  apiKey: string;
  isDefault: boolean;
  enabled: boolean;
}

export function newProviderForm(kind: AiProviderKind, providerCount: number): ProviderForm {
  const info = kindInfo(kind) ?? PROVIDER_KINDS[0];
  return {
    kind: info.kind,
    editingId: null,
    label: info.newLabel,
    model: info.model,
    baseUrl: info.kind === "openAiCompatible" ? LOCAL_BASE_URL : "",
    apiKey: "",
    isDefault: providerCount === 0,
    enabled: true,
  };
}

export function editProviderForm(provider: AiProviderConfig): ProviderForm {
  return {
    kind: provider.kind,
    editingId: provider.id,
    label: provider.label,
    model: provider.model,
    baseUrl: provider.baseUrl ?? "",
    apiKey: "",
    isDefault: provider.isDefault,
    enabled: provider.enabled,
  };
}

// An empty key leaves the stored one to the command's rules.
export function saveProviderInput(form: ProviderForm): SaveAiProviderInput {
  return {
    ...(form.editingId !== null ? { id: form.editingId } : {}),
    kind: form.kind,
    label: form.label,
    model: form.model,
    baseUrl: form.kind === "openAiCompatible" ? form.baseUrl : null,
    apiKey: form.apiKey,
    enabled: form.enabled,
    isDefault: form.isDefault,
  };
}

const enabledDefault = (providers: AiProviderConfig[]) => providers.find((p) => p.enabled && p.isDefault);

export function primaryProvider(providers: AiProviderConfig[]): AiProviderConfig | undefined {
  return enabledDefault(providers) ?? providers[0];
}

export function initialReviewProviderId(providers: AiProviderConfig[]): string {
  return enabledDefault(providers)?.id ?? "";
}

// The provider the next saved intent names: the chosen one while it exists,
// else the enabled default, else the first.
export function reviewProviderInUse(chosenId: string, providers: AiProviderConfig[]): AiProviderConfig | undefined {
  return providers.find((p) => chosenId !== "" && p.id === chosenId) ?? primaryProvider(providers);
}

// The provider a save produced: the edited one, else the newest of the same
// kind, label and model, else the first of the list.
export function savedProvider(list: AiProviderConfig[], form: ProviderForm): AiProviderConfig | undefined {
  const edited = form.editingId !== null ? list.find((p) => p.id === form.editingId) : undefined;
  if (edited) return edited;
  const same = list.filter(
    (p) => p.kind === form.kind && p.label === form.label.trim() && p.model === form.model.trim(),
  );
  const newest = same.reduce<AiProviderConfig | undefined>((best, p) => (!best || p.updatedAt > best.updatedAt ? p : best), undefined);
  return newest ?? list[0];
}

export function providerSummary(provider: AiProviderConfig): string {
  const parts = [kindInfo(provider.kind)?.listLabel ?? provider.kind, provider.model];
  if (provider.kind === "openAiCompatible" && provider.baseUrl) parts.push(provider.baseUrl);
  return parts.join(" · ");
}

export const enabledText = (p: AiProviderConfig) => (p.enabled ? "Enabled" : "Disabled");
export const keyText = (p: AiProviderConfig) => (p.hasSecret ? "Key saved" : "No key saved");

// ---- local profiles --------------------------------------------------------

const archived = (p: AiLocalProfile) => p.archivedAt !== null && p.archivedAt !== undefined;

// The profile state read from the settings until the screen has its own.
export function fallbackProfileState(config: Config): AiProfileState {
  const profiles = config.aiLocalProfiles.filter((p) => !archived(p)).sort(
    (a, b) =>
      Number(b.kind === "default") - Number(a.kind === "default") ||
      b.updatedAt - a.updatedAt ||
      (a.name < b.name ? -1 : a.name > b.name ? 1 : 0),
  );
  const active = profiles.some((p) => p.id === config.activeAiProfileId)
    ? config.activeAiProfileId
    : (profiles[0]?.id ?? DEFAULT_PROFILE_ID);
  return { profiles, archivedProfiles: [], activeProfileId: active };
}

export function activeProfile(state: AiProfileState): AiLocalProfile | undefined {
  return state.profiles.find((p) => p.id === state.activeProfileId) ?? state.profiles[0];
}

// Shown while a deletion runs: the profile gone from both lists, the default active.
export function withoutProfile(state: AiProfileState, id: string): AiProfileState {
  return {
    profiles: state.profiles.filter((p) => p.id !== id),
    archivedProfiles: state.archivedProfiles.filter((p) => p.id !== id),
    activeProfileId: DEFAULT_PROFILE_ID,
  };
}

export function holdsProfile(state: AiProfileState, id: string): boolean {
  return [...state.profiles, ...state.archivedProfiles].some((p) => p.id === id);
}

// ---- review intent ---------------------------------------------------------

export function savedIntent(config: Config, profileId: string): string {
  return (config.aiCandidateReviewProfiles?.[profileId]?.intentText ?? "").trim();
}

export function intentStateLine(description: string, saved: string): string {
  const text = description.trim();
  if (text !== "" && text === saved) return "Saved for AI Review.";
  if (saved !== "") return "Saved intent differs from this description.";
  return "Not saved yet.";
}
