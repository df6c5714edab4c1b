import { useMemo, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { Config } from "../../data/types";
import {
  NO_INTENT_TEXT,
  aiOnTitle,
  profileChoices,
  reviewReadiness,
  reviewSettings,
  selectedProfile,
} from "../../lib/slotCard";

export interface AiReview {
  on: boolean;
  order: string;
}

// Turning AI review of a group's matches on or off and choosing its profile.
export function AiReviewControl({ config, groupId, review }: { config: Config; groupId: string; review: AiReview }) {
  const { setCandidateReviewSlot, refresh, setNotice } = useHelper();
  const [busy, setBusy] = useState(false);
  const choices = useMemo(() => profileChoices(config.aiLocalProfiles ?? []), [config.aiLocalProfiles]);
  const selected = selectedProfile(reviewSettings(config, groupId), choices);
  const readiness = reviewReadiness(config, selected);

  const update = async (enabled: boolean, profileId: string, sortMode: string, done: string, failed: string) => {
    setBusy(true);
    try {
      await setCandidateReviewSlot({ groupId, enabled, profileId, sortMode });
      await refresh();
      setNotice(done);
    } catch (err) {
      setNotice(`${failed}${errorText(err)}`);
    } finally {
      setBusy(false);
    }
  };

  const turn = (on: boolean) => {
    if (busy || on === review.on) return;
    if (on && readiness.intent === "") return setNotice(NO_INTENT_TEXT);
    if (on && !readiness.providerReady) return setNotice(readiness.problem);
    void update(on, selected, on ? "ai" : review.order, on ? "AI Review on." : "AI Review off.", "AI Review update failed: ");
  };

  const choose = (profileId: string) => {
    if (busy || profileId === selected) return;
    void update(review.on, profileId, review.order, "AI Review profile saved.", "AI Review profile update failed: ");
  };

  return (
    <div className="ai-review-control">
      <label className="ai-review-profile">
        <select aria-label="AI Review profile" value={selected} disabled={busy} onChange={(e) => choose(e.target.value)}>
          {choices.map((c) => (
            <option key={c.id} value={c.id}>
              {c.label}
            </option>
          ))}
        </select>
      </label>
      <div className="ai-review-segment" role="group" aria-label="AI Review">
        <button
          type="button"
          className={review.on ? undefined : "is-active"}
          disabled={!review.on || busy}
          title="AI Review off"
          onClick={() => turn(false)}
        >
          AI Off
        </button>
        <button
          type="button"
          className={review.on ? "is-active" : undefined}
          disabled={review.on || busy}
          title={aiOnTitle(readiness)}
          onClick={() => turn(true)}
        >
          AI On
        </button>
      </div>
    </div>
  );
}
