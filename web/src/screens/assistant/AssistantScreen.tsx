import { useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import type { AiProfileState } from "../../data/types";
import { activeProfile, DEFAULT_PROFILE_ID, fallbackProfileState, initialReviewProviderId } from "../../lib/assistant";
import { ScreenHead } from "../ScreenHead";
import { IntentCard } from "./IntentCard";
import { MemoryCard } from "./MemoryCard";
import { ProviderCard } from "./ProviderCard";

// The fourth tab: the user's own AI provider, the local profiles with their
// memory, and the review intent that AI Review grades matches by.
export function AssistantScreen() {
  const { config, runtime } = useHelper();
  // The provider the next saved intent names: set by saving a provider and by
  // choosing an intent from the history.
  const [reviewProviderId, setReviewProviderId] = useState(() => initialReviewProviderId(config?.aiProviders ?? []));
  // The profile state of the memory card's own commands; the settings' until the first answer.
  const [loadedProfiles, setLoadedProfiles] = useState<AiProfileState | null>(null);
  if (!config || !runtime) return null;
  const profiles = loadedProfiles ?? fallbackProfileState(config);

  return (
    <section className="assistant">
      <ScreenHead
        eyebrow=" AI Assistance"
        title="AI Assistance"
        sub="Connect your AI provider and set up profile intents for AI Review. Local monitoring and saved matches keep working without AI."
      />
      <div className="assistant-layout">
        <ProviderCard config={config} onSaved={setReviewProviderId} />
        <MemoryCard profiles={profiles} onProfiles={setLoadedProfiles} />
        <IntentCard
          config={config}
          profileId={activeProfile(profiles)?.id ?? DEFAULT_PROFILE_ID}
          reviewProviderId={reviewProviderId}
          onChooseProvider={setReviewProviderId}
        />
      </div>
    </section>
  );
}
