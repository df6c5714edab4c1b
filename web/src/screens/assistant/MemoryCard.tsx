import { useEffect, useId, useRef, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { AiProfileState } from "../../data/types";
import { activeProfile, holdsProfile, withoutProfile } from "../../lib/assistant";

export const CLEAR_MEMORY_QUESTION =
  "Clear local profile memory? This deletes only local memory signals. Your groups, filters, provider settings and AI Review intents are not deleted.";

type FormMode = "create" | "rename" | null;

// The local AI profiles (loaded once per visit; afterwards changed only by the
// answers of this card's own commands) and the clearing of their memory.
// `profiles` is the state shown: the loaded one, else the settings'.
export function MemoryCard({
  profiles: shown,
  onProfiles: setLoaded,
}: {
  profiles: AiProfileState;
  onProfiles: (state: AiProfileState) => void;
}) {
  const {
    listAiLocalProfiles,
    createAiLocalProfile,
    renameAiLocalProfile,
    selectAiLocalProfile,
    deleteAiLocalProfile,
    clearAiLearning,
  } = useHelper();
  const [requested, setRequested] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [formMode, setFormMode] = useState<FormMode>(null);
  const [name, setName] = useState("");
  const [confirmId, setConfirmId] = useState<string | null>(null);
  const latest = useRef(0);
  const [clearing, setClearing] = useState(false);
  const [clearError, setClearError] = useState<string | null>(null);
  const ids = useId();

  const active = activeProfile(shown);
  const enabled = requested && !busy;

  // Runs a profile command: only the answer of the latest one is applied.
  const run = async (command: () => Promise<AiProfileState>, onAnswer: (state: AiProfileState) => void) => {
    const request = ++latest.current;
    setBusy(true);
    setError(null);
    try {
      const state = await command();
      if (request === latest.current) onAnswer(state);
    } catch (err) {
      if (request === latest.current) setError(errorText(err));
    } finally {
      if (request === latest.current) setBusy(false);
    }
  };

  useEffect(() => {
    setRequested(true);
    void run(listAiLocalProfiles, setLoaded);
    // Once per visit of the screen.
  }, []);

  // A confirmation concerns the active profile only.
  useEffect(() => {
    if (confirmId !== null && confirmId !== active?.id) setConfirmId(null);
  }, [active?.id, confirmId]);

  const openForm = (mode: FormMode) => {
    setFormMode(mode);
    setName(mode === "rename" ? (active?.name ?? "") : "");
    setConfirmId(null);
    setError(null);
  };
  const closeForm = () => {
    setFormMode(null);
    setName("");
  };

  const submit = () => {
    if (busy) return;
    const trimmed = name.trim();
    if (trimmed === "") {
      setError("Profile name is required.");
      return;
    }
    const command =
      formMode === "rename" && active
        ? () => renameAiLocalProfile(active.id, trimmed)
        : () => createAiLocalProfile(trimmed);
    void run(command, (state) => {
      setLoaded(state);
      closeForm();
    });
  };

  const confirmDelete = async (id: string) => {
    const kept = shown;
    const request = ++latest.current;
    setBusy(true);
    setError(null);
    setLoaded(withoutProfile(kept, id));
    try {
      const state = await deleteAiLocalProfile(id);
      if (holdsProfile(state, id)) {
        setLoaded(kept);
        setError("Profile could not be deleted. Try again.");
      } else {
        setLoaded(state);
        closeForm();
        setConfirmId(null);
      }
    } catch (err) {
      setLoaded(kept);
      setError(errorText(err));
    } finally {
      if (request === latest.current) setBusy(false);
    }
  };

  const clearMemory = async () => {
    if (!window.confirm(CLEAR_MEMORY_QUESTION)) return;
    setClearing(true);
    setClearError(null);
    try {
      await clearAiLearning();
    } catch (err) {
      setClearError(errorText(err));
    } finally {
      setClearing(false);
    }
  };

  return (
    <div className="card assistant-learning-card">
      <div className="assistant-card-head">
        <div>
          <h3>Local profile memory</h3>
          <p className="hint">
            Memory stays on this device. Profile memory improves from approved choices, corrections, edits, and
            dismissals. Manual Workspace remains the no-AI, no-memory path.
          </p>
        </div>
      </div>

      <div className="assistant-profile-panel">
        <div className="assistant-profile-main">
          <div className="field">
            <label htmlFor={`${ids}-profile`}>AI profile</label>
            <select
              id={`${ids}-profile`}
              value={active?.id ?? ""}
              disabled={!enabled || !active}
              onChange={(e) => void run(() => selectAiLocalProfile(e.target.value), setLoaded)}
            >
              {shown.profiles.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </div>
          <div className="assistant-profile-actions">
            <button type="button" className="btn btn-ghost btn-sm" disabled={!enabled} onClick={() => openForm("create")}>
              New
            </button>
            <button
              type="button"
              className="btn btn-ghost btn-sm"
              disabled={!enabled || !active}
              onClick={() => openForm("rename")}
            >
              Rename
            </button>
            {active?.kind === "custom" && (
              <button
                type="button"
                className="btn btn-danger btn-sm"
                onClick={() => {
                  closeForm();
                  setConfirmId(active.id);
                }}
              >
                Delete profile
              </button>
            )}
          </div>
        </div>
        <p className="hint">Keeps AI Assistance preferences separate for different searches or people. Stored locally.</p>
        {active && confirmId === active.id && (
          <div className="assistant-profile-confirm" role="alertdialog" aria-label="Delete profile">
            <span>Delete “{active.name}”?</span>
            <button type="button" className="btn btn-danger btn-sm" disabled={!enabled} onClick={() => confirmDelete(active.id)}>
              Confirm delete
            </button>
            <button type="button" className="btn btn-ghost btn-sm" disabled={!enabled} onClick={() => setConfirmId(null)}>
              Cancel
            </button>
          </div>
        )}
        {formMode && (
          <div className="assistant-profile-form">
            <div className="field">
              <label htmlFor={`${ids}-name`}>{formMode === "create" ? "New profile name" : "Profile name"}</label>
              <input
                id={`${ids}-name`}
                type="text"
                maxLength={60}
                placeholder={formMode === "create" ? "e.g. Apartment search" : "Profile name"}
                value={name}
                autoFocus
                onChange={(e) => setName(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") submit();
                  if (e.key === "Escape") closeForm();
                }}
              />
            </div>
            <button type="button" className="btn btn-signal btn-sm" disabled={busy} onClick={submit}>
              {formMode === "create" ? "Create" : "Save"}
            </button>
            <button type="button" className="btn btn-ghost btn-sm" disabled={busy} onClick={closeForm}>
              Cancel
            </button>
          </div>
        )}
      </div>

      {error && <p className="form-error">{error}</p>}
      {clearError && <p className="form-error">{clearError}</p>}
      <div className="assistant-control-actions">
        <button type="button" className="btn btn-danger btn-sm" disabled={clearing} onClick={clearMemory}>
          Clear local memory
        </button>
        <p className="hint">
          Profile memory is prepared for future explicit approved actions and corrections. It does not learn from AI
          guesses alone.
        </p>
      </div>
    </div>
  );
}
