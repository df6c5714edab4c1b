import { useState, type FormEvent } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { Browser, Group } from "../../data/types";
import { browserOptions, initialBrowser } from "../../lib/workspace";

// Adding a Telegram group, or editing one (`group`). Created anew for each
// group it opens for, so it never carries values over.
export function GroupEditor({ group, onClose }: { group: Group | null; onClose: () => void }) {
  const { browsers, saveGroup, setNotice } = useHelper();
  const [name, setName] = useState(group?.name ?? "");
  const [url, setUrl] = useState(group?.url ?? "");
  const [browser, setBrowser] = useState<Browser>(() => initialBrowser(group, browsers));
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (saving || url.trim() === "") return;
    setSaving(true);
    setError("");
    try {
      await saveGroup({ id: group?.id, name, url, browser });
      setName("");
      setUrl("");
      setNotice(group ? "Group updated." : "Group added.");
      onClose();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="card group-editor-card">
      <div className="group-editor-head">
        <h3>{group ? `Edit “${group.name}”` : "Add a Telegram group"}</h3>
        <p className="hint">Paste a Telegram Web group URL. It is stored on this device only.</p>
      </div>
      <form className="group-editor-form" onSubmit={submit} noValidate>
        <div className="field">
          <label htmlFor="g-name">Display name</label>
          <input id="g-name" type="text" placeholder="e.g. NYC Apartments" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className="field group-url-field">
          <label htmlFor="g-url">Group URL</label>
          <input
            id="g-url"
            type="url"
            placeholder="Paste Telegram Web group URL"
            value={url}
            onChange={(e) => setUrl(e.target.value)}
          />
        </div>
        <div className="field compact">
          <label htmlFor="g-browser">Browser</label>
          <select id="g-browser" value={browser} onChange={(e) => setBrowser(e.target.value as Browser)}>
            {browserOptions(browsers).map((o) => (
              <option key={o.value} value={o.value} disabled={o.disabled}>
                {o.text}
              </option>
            ))}
          </select>
        </div>
        <div className="group-form-actions">
          <button type="submit" className="btn btn-signal" disabled={saving || url.trim() === ""}>
            {group ? "Save changes" : "Add group"}
          </button>
          {group && (
            <button type="button" className="btn btn-ghost" onClick={onClose}>
              Cancel
            </button>
          )}
        </div>
      </form>
      {error && <p className="form-error">{error}</p>}
    </div>
  );
}
