// Partial merges of command results into the settings: only the named part
// changes, applied to the value current at merge time. Without settings
// there is nothing to merge into.
import type {
  AiAssistantJobModes,
  AiLearningSettings,
  AiProfileState,
  AiProviderConfig,
  Config,
} from "./types";

export type ConfigMerge = (config: Config | null) => Config | null;

export function withProviders(providers: AiProviderConfig[]): ConfigMerge {
  return (config) => (config ? { ...config, aiProviders: providers } : null);
}

export function withJobModes(modes: AiAssistantJobModes): ConfigMerge {
  return (config) => (config ? { ...config, aiAssistantJobModes: modes } : null);
}

export function withLearning(settings: AiLearningSettings): ConfigMerge {
  return (config) => (config ? { ...config, aiLearning: settings } : null);
}

export function withProfileState(state: AiProfileState): ConfigMerge {
  return (config) =>
    config
      ? {
          ...config,
          aiLocalProfiles: [...state.profiles, ...state.archivedProfiles],
          activeAiProfileId: state.activeProfileId,
        }
      : null;
}
