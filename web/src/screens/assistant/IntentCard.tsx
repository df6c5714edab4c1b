import { useCallback, useEffect, useId, useRef, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { CandidateReviewIntentRecord, Config } from "../../data/types";
import { intentStateLine, reviewProviderInUse, savedIntent } from "../../lib/assistant";

// The review intent of the active profile: the description, whether it is
// the saved one, the recent intents to pick from, and the save.
export function IntentCard({
  config,
  profileId,
  reviewProviderId,
  onChooseProvider,
}: {
  config: Config;
  // The active profile's id, else the default profile's.
  profileId: string;
  reviewProviderId: string;
  onChooseProvider: (providerId: string) => void;
}) {
  const { saveCandidateReviewProfile, listCandidateReviewIntents, setNotice } = useHelper();
  const [description, setDescription] = useState("");
  const [saving, setSaving] = useState(false);
  const [intentError, setIntentError] = useState<string | null>(null);
  const [history, setHistory] = useState<CandidateReviewIntentRecord[]>([]);
  const [loading, setLoading] = useState(false);
  const latest = useRef(0);
  const ids = useId();

  const stored = config.aiCandidateReviewProfiles?.[profileId];
  const saved = savedIntent(config, profileId);

  // The latest load wins: an older answer for another profile is dropped.
  const loadHistory = useCallback(async () => {
    const request = ++latest.current;
    setLoading(true);
    try {
      const list = await listCandidateReviewIntents({ profileId, limit: 20 });
      if (request === latest.current) setHistory(list);
    } catch (err) {
      console.error("Candidate Review intent history could not load", err);
    } finally {
      if (request === latest.current) setLoading(false);
    }
  }, [listCandidateReviewIntents, profileId]);

  useEffect(() => {
    void loadHistory();
  }, [loadHistory, stored?.updatedAtMs]);

  const choose = (index: string) => {
    const record = history[Number(index)];
    if (!record) return;
    setDescription(record.intentText);
    if (record.providerId && config.aiProviders.some((p) => p.id === record.providerId)) {
      onChooseProvider(record.providerId);
    }
    setIntentError(null);
  };

  const save = async () => {
    const text = description.trim();
    if (text === "") {
      setIntentError("Describe what you want first.");
      return;
    }
    setSaving(true);
    setIntentError(null);
    try {
      await saveCandidateReviewProfile({
        profileId,
        intentText: text,
        providerId: reviewProviderInUse(reviewProviderId, config.aiProviders)?.id ?? null,
        strictness: stored?.strictness ?? null,
        reviewPresetId: stored?.reviewPresetId ?? null,
      });
      await loadHistory();
      setNotice("Candidate Review intent saved.");
    } catch (err) {
      setIntentError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const emptyEntry = loading ? "Loading intents..." : history.length > 0 ? "Recent intents" : "No saved intents";

  return (
    <div className="card assistant-draft-card">
      <div className="assistant-card-head">
        <div>
          <h3>AI Review Intent</h3>
          <p className="hint">
            Describe what you want for this profile. AI Review uses that intent to grade matches on each card, then saves
            the results in Recent Matches and Reports.
          </p>
        </div>
      </div>
      <div className="assistant-draft-form">
        <div className="field wide">
          <label htmlFor={`${ids}-intent`}>1. Describe what you want</label>
          <textarea
            id={`${ids}-intent`}
            rows={4}
            placeholder="e.g. find apartments under $5,000 in New York"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </div>
        <div className="candidate-review-intent-row wide">
          <div>
            <div className="field-label">Candidate Review intent</div>
            <div className="hint intent-state">{intentStateLine(description, saved)}</div>
          </div>
          <select
            className="candidate-review-intent-select"
            aria-label="Recent Candidate Review intents"
            disabled={loading || history.length === 0}
            value=""
            onChange={(e) => choose(e.target.value)}
          >
            <option value="">{emptyEntry}</option>
            {history.map((record, i) => (
              <option key={record.intentId} value={String(i)}>
                {record.intentText}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="btn btn-ghost btn-sm"
            disabled={saving || description.trim() === ""}
            onClick={save}
          >
            {saving ? "Saving..." : "Save for AI Review"}
          </button>
        </div>
        {intentError && <p className="form-error wide">{intentError}</p>}
        <div className="banner banner-info wide">
          Save one intent per profile, then turn AI Review on for the cards that should use it. Reviewed matches stay
          attached to that card/profile and appear in Recent Matches and Reports.
        </div>
      </div>
    </div>
  );
}
