// The records that the desktop commands answer and the two interface events
// carry, as the page reads them. Keys are the JSON keys of the records.

export type Browser = "system" | "chrome" | "firefox" | "edge" | "brave";

export interface Group {
  id: string;
  name: string;
  url: string;
  source?: string | null;
  browser?: Browser | null;
  createdAt: number;
}

export interface SlotAssign {
  slot: number;
  groupId: string | null;
  standby: boolean;
}

export type AiProviderKind = "openAi" | "anthropic" | "openRouter" | "openAiCompatible";

export interface AiProviderConfig {
  id: string;
  kind: AiProviderKind;
  label: string;
  model: string;
  baseUrl?: string | null;
  enabled: boolean;
  isDefault: boolean;
  hasSecret: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface AiFilterProfile {
  keywords: string[];
  negativeKeywords: string[];
  matchMode: string;
  priceMin: string;
  priceMax: string;
  lookbackMs?: number | null;
}

export type AiJobMode = "manual" | "auto";

export interface AiAssistantJobModes {
  groupSelection: AiJobMode;
  filterDrafting: AiJobMode;
  candidateReview: AiJobMode;
}

export interface AiLearningSettings {
  enabled: boolean;
}

export interface AiLocalProfile {
  id: string;
  name: string;
  kind: "default" | "custom" | string;
  createdAt: number;
  updatedAt: number;
  archivedAt?: number | null;
}

export interface CandidateReviewProfileSettings {
  intentText: string;
  updatedAtMs: number | null;
  providerId: string | null;
  strictness: string | null;
  reviewPresetId: string | null;
}

export interface CandidateReviewSlotSettings {
  enabled: boolean;
  profileId: string | null;
  sortMode: string | null;
}

export interface Config {
  version: number;
  theme: string;
  browser: Browser;
  activeLimitOverride: number | null;
  apiPort: number;
  pairingToken: string;
  tokenCreatedAt: number;
  groups: Group[];
  slots: SlotAssign[];
  aiProviders: AiProviderConfig[];
  aiDesiredProfiles: Record<string, AiFilterProfile>;
  aiApplyHistory: unknown[];
  aiAssistantJobModes: AiAssistantJobModes;
  aiLearning: AiLearningSettings;
  aiLocalProfiles: AiLocalProfile[];
  activeAiProfileId: string;
  aiCandidateReviewProfiles: Record<string, CandidateReviewProfileSettings>;
  aiCandidateReviewSlots: Record<string, CandidateReviewSlotSettings>;
}

export interface AiProfileState {
  profiles: AiLocalProfile[];
  archivedProfiles: AiLocalProfile[];
  activeProfileId: string;
}

// A recent match as the extension reported it, with the review keys the
// snapshot adds. Everything is passed through, so every key may be missing.
export interface RecentMatch {
  id?: string | number;
  text?: string | null;
  keyword?: string | null;
  link?: string | null;
  at?: string | number | null;
  time?: string | number | null;
  aiReviewStatus?: string;
  aiScore?: number;
  aiDecision?: string;
  aiReason?: string;
  aiReviewedAtMs?: number;
  [key: string]: unknown;
}

export interface SourceDetail {
  keywords: string[];
  negativeKeywords: string[];
  matchMode?: unknown;
  priceMin?: unknown;
  priceMax?: unknown;
  lookbackMs?: unknown;
  kestrillBot?: unknown;
  metrics?: Record<string, unknown> | null;
  diagnostics?: unknown;
  recentMatches?: RecentMatch[] | null;
}

export type HelperCommandStatus = "queued" | "sent" | "accepted" | "acked" | "failed" | "expired";

export interface SlotControl {
  state: HelperCommandStatus;
  commandId: string;
  kind: string;
  label: string;
  message: string | null;
  updatedAtMs: number;
}

export type SlotStatus = "active" | "opened" | "never_opened" | "standby";

export interface SlotView {
  slot: number;
  groupId: string;
  name: string;
  url: string;
  sourceKind?: string | null;
  monitorTarget: string | null;
  browser: Browser;
  status: SlotStatus;
  detail: string;
  standby: boolean;
  lastOpenedAt: number | null;
  lastHeartbeatAt: number | null;
  source: SourceDetail | null;
  control: SlotControl | null;
}

export interface UntrackedHeartbeat {
  atMs: number;
  groupUrl: string;
  groupName: string;
  source: string;
  status: string;
  message: string | null;
}

export interface ExtensionInstance {
  instanceId: string;
  source: string;
  browser?: string | null;
  browserLabel?: string | null;
  browserUserAgent?: string | null;
  lastSeenAtMs: number;
  kestrillBot?: unknown;
  telegramConnection?: unknown;
  deliverySettings?: unknown;
  relay?: unknown;
}

export interface ApiServerStatus {
  running: boolean;
  port: number;
  error: string | null;
}

export interface PendingPairing {
  id: string;
  name: string;
  origin: string;
  createdAtMs: number;
  approved: boolean;
}

export interface RuntimeSnapshot {
  slots: SlotView[];
  untracked: UntrackedHeartbeat[];
  extensionInstances: ExtensionInstance[];
  apiServer: ApiServerStatus;
  pendingPairing: PendingPairing | null;
  effectiveLimit: number;
  activeCount: number;
  generatedAt: number;
}

export interface SaveResult {
  config: Config;
  movedToStandby: string[];
}

export interface SlotError {
  slot: number;
  error: string;
}

export interface WorkspaceReport {
  launched: number[];
  focusedExisting: number[];
  skippedActive: number[];
  errors: SlotError[];
}

export interface BrowserInfo {
  browser: Browser;
  name: string;
  installed: boolean;
  newWindowGuaranteed: boolean;
  defaultLimit: number;
}

export interface CpuConsumer {
  label: string;
  cpuPercent: number;
  processCount: number;
}

export interface MemoryConsumer {
  label: string;
  memoryBytes: number;
  processCount: number;
}

export type LoadPressure = "low" | "moderate" | "high";

export interface SystemLoadSnapshot {
  cpuPercent: number;
  loadPercent: number;
  memoryUsedBytes: number;
  memoryTotalBytes: number;
  memoryAppBytes: number;
  memoryWiredBytes: number;
  memoryCompressedBytes: number;
  memoryReclaimableBytes: number;
  memoryFreeBytes: number;
  memoryStatusLevel: number | null;
  swapUsedBytes: number;
  swapTotalBytes: number;
  helperMemoryBytes: number;
  topCpuConsumers: CpuConsumer[];
  topMemoryConsumers: MemoryConsumer[];
  pressure: LoadPressure;
  generatedAt: number;
}

export interface QueryReportMatchesInput {
  aiFilter?: string | null;
  profileId?: string | null;
  sourceKind?: string | null;
  groupId?: string | null;
  keyword?: string | null;
  fromMs?: number | null;
  toMs?: number | null;
  limit?: number | null;
  offset?: number | null;
}

export interface ReportMatchesSummary {
  all: number;
  reviewed: number;
  strong: number;
  maybe: number;
  weak: number;
  reject: number;
  unreviewed: number;
  failed: number;
}

export interface ReportMatchRow {
  sourceItemId: string;
  sourceKind: string;
  groupId: string;
  groupName: string | null;
  slot: number | null;
  text: string | null;
  link: string | null;
  matchedKeyword: string | null;
  firstSeenMs: number;
  lastSeenMs: number;
  seenCount: number;
  aiReviewId: string | null;
  aiStatus: string | null;
  aiDecision: string | null;
  aiScore: number | null;
  aiConfidence: string | null;
  aiReason: string | null;
  aiProfileId: string | null;
  aiProviderId: string | null;
  aiModelId: string | null;
  aiPromptVersion: string | null;
  aiReviewedAtMs: number | null;
}

export interface ReportMatchesResult {
  summary: ReportMatchesSummary;
  rows: ReportMatchRow[];
  hasMore: boolean;
}

export interface DeleteReportMatchesInput {
  sourceItemIds: string[];
}

export interface CandidateReviewIntentRecord {
  intentId: string;
  intentHash: string;
  profileId: string;
  intentText: string;
  providerId: string | null;
  modelId: string | null;
  promptVersion: string;
  strictness: string | null;
  reviewPresetId: string | null;
  createdAtMs: number;
  updatedAtMs: number;
  useCount: number;
}

export interface ListCandidateReviewIntentsInput {
  profileId?: string | null;
  limit?: number | null;
}

export interface SaveCandidateReviewProfileInput {
  profileId: string;
  intentText: string;
  providerId: string | null;
  strictness: string | null;
  reviewPresetId: string | null;
}

export interface SetCandidateReviewSlotInput {
  groupId: string;
  enabled: boolean;
  profileId: string | null;
  sortMode: string | null;
}

export interface SaveAiProviderInput {
  id?: string;
  kind: AiProviderKind;
  label: string;
  model: string;
  baseUrl: string | null;
  apiKey: string;
  enabled: boolean;
  isDefault: boolean;
}

export interface AiProviderHealth {
  providerId: string;
  ok: boolean;
  latencyMs: number;
  selectedModel: string;
  structuredOutput: boolean;
  error: string | null;
}

export interface AiRecipeRef {
  recipeId: string;
  recipeVersion: number;
  schemaVersion: number;
  validationVersion: number;
  source: string;
}

export interface AiSearchDraft {
  id: string;
  providerId: string;
  goal: string;
  title: string;
  groupIds: string[];
  filterProfile: AiFilterProfile;
  confidence: string;
  explanation: string;
  warnings: string[];
  recipeRef?: AiRecipeRef | null;
  modelMetadata?: unknown;
}

export interface AiGroupSuggestion {
  groupId: string;
  score: number;
  relevance: string;
  reason: string;
}

export interface AiGroupSelectionDraft {
  id: string;
  providerId: string;
  goal: string;
  suggestions: AiGroupSuggestion[];
  warnings: string[];
  recipeRef?: AiRecipeRef | null;
  modelMetadata?: unknown;
}

export interface DraftAiSearchInput {
  providerId?: string | null;
  groupIds?: string[];
  goal: string;
}

export interface SuggestAiGroupsInput {
  providerId?: string | null;
  goal: string;
  maxSuggestions?: number | null;
}

export interface AiApplyLearningContext {
  draftId: string;
  draftProfileId: string;
  draftIntentText: string;
  originalFilterProfile: AiFilterProfile;
}

export interface ApplyAiSearchDraftOptions {
  draftInstanceId?: string | null;
  learningContext?: AiApplyLearningContext | null;
}

export interface AiApplyResult {
  success: boolean;
  mode: string;
  validatedGroups: number;
  savedGroups: number;
  queuedCommands: number;
  pendingDeliveryGroups: number;
  rejectedReason?: string;
  auditRecordId?: string;
}

export interface AiLearningSummary {
  enabled: boolean;
  eventCount: number;
  status: "off" | "new" | "learning" | "personalized";
  lastUpdatedAt?: string;
}

export interface AiLearningSettingsResult {
  settings: AiLearningSettings;
  summary: AiLearningSummary;
}

export interface ClearAiLearningResult {
  existed: boolean;
  removed: boolean;
}

export interface GroupInput {
  id?: string;
  name: string;
  url: string;
  browser?: Browser;
}
