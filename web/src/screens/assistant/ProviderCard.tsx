import { useId, useRef, useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { AiProviderConfig, AiProviderHealth, AiProviderKind, Config } from "../../data/types";
import {
  editProviderForm,
  enabledText,
  keyText,
  LOCAL_BASE_URL,
  newProviderForm,
  primaryProvider,
  PROVIDER_KINDS,
  providerSummary,
  savedProvider,
  saveProviderInput,
  type ProviderForm,
} from "../../lib/assistant";

// The user's own AI providers: the form (shown when there is none, when opened
// or while one is edited), the list with the primary provider first, and the
// last connection test.
export function ProviderCard({ config, onSaved }: { config: Config; onSaved: (providerId: string) => void }) {
  const { saveAiProvider, deleteAiProvider, testAiProvider } = useHelper();
  const providers = config.aiProviders;
  const [form, setForm] = useState<ProviderForm>(() => newProviderForm("openAi", providers.length));
  const [opened, setOpened] = useState(false);
  const [saving, setSaving] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [testingId, setTestingId] = useState<string | null>(null);
  const testing = useRef(false);
  const [lastTest, setLastTest] = useState<AiProviderHealth | null>(null);
  const ids = useId();

  const showForm = providers.length === 0 || opened || form.editingId !== null;
  const primary = primaryProvider(providers);
  const others = providers.filter((p) => p !== primary);

  const openNew = (kind: AiProviderKind) => {
    setForm(newProviderForm(kind, providers.length));
    setOpened(true);
    setFormError(null);
  };
  const openEdit = (provider: AiProviderConfig) => {
    setForm(editProviderForm(provider));
    setOpened(true);
    setFormError(null);
  };
  const close = () => {
    setOpened(false);
    setForm((f) => ({ ...f, editingId: null }));
    setFormError(null);
  };
  const change = (part: Partial<ProviderForm>) => setForm((f) => ({ ...f, ...part }));

  const save = async () => {
    setSaving(true);
    try {
      const list = await saveAiProvider(saveProviderInput(form));
      const saved = savedProvider(list, form);
      if (saved) onSaved(saved.id);
      setForm(newProviderForm(form.kind, list.length));
      setOpened(false);
      setFormError(null);
    } catch (err) {
      setFormError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const remove = (id: string) => deleteAiProvider(id).catch((err) => setFormError(errorText(err)));

  const test = async (id: string) => {
    if (testing.current) return;
    testing.current = true;
    setTestingId(id);
    setLastTest(null);
    setFormError(null);
    try {
      setLastTest(await testAiProvider(id));
    } catch (err) {
      setFormError(errorText(err));
    } finally {
      testing.current = false;
      setTestingId(null);
    }
  };

  const actions = (p: AiProviderConfig) => (
    <div className="assistant-row-actions">
      <button type="button" className="btn btn-ghost btn-sm" onClick={() => openEdit(p)}>
        Edit
      </button>
      <button type="button" className="btn btn-ghost btn-sm" disabled={testingId !== null} onClick={() => test(p.id)}>
        {testingId === p.id ? "Testing..." : "Test"}
      </button>
      <button type="button" className="btn btn-danger btn-sm" onClick={() => remove(p.id)}>
        Delete
      </button>
    </div>
  );

  return (
    <div className="card assistant-provider-card">
      <div className="assistant-card-head">
        <div>
          <h3>AI Provider</h3>
          <p className="hint">Bring your own provider. Keys stay in local secure storage.</p>
        </div>
        <button type="button" className="btn btn-ghost btn-sm" onClick={() => openNew(form.kind)}>
          New provider
        </button>
      </div>

      {showForm ? (
        <div className="assistant-provider-form">
          <div className="field field-kind">
            <label htmlFor={`${ids}-kind`}>Provider</label>
            <select id={`${ids}-kind`} value={form.kind} onChange={(e) => openNew(e.target.value as AiProviderKind)}>
              {PROVIDER_KINDS.map((k) => (
                <option key={k.kind} value={k.kind}>
                  {k.listLabel}
                </option>
              ))}
            </select>
          </div>
          <div className="field field-model">
            <label htmlFor={`${ids}-model`}>Model</label>
            <input id={`${ids}-model`} type="text" value={form.model} onChange={(e) => change({ model: e.target.value })} />
          </div>
          <div className="field field-label-text">
            <label htmlFor={`${ids}-label`}>Label</label>
            <input id={`${ids}-label`} type="text" value={form.label} onChange={(e) => change({ label: e.target.value })} />
          </div>
          {form.kind === "openAiCompatible" && (
            <div className="field wide">
              <label htmlFor={`${ids}-url`}>Base URL</label>
              <input
                id={`${ids}-url`}
                type="url"
                placeholder={LOCAL_BASE_URL}
                value={form.baseUrl}
                onChange={(e) => change({ baseUrl: e.target.value })}
              />
            </div>
          )}
          <div className="field wide">
            <label htmlFor={`${ids}-key`}>API key</label>
            <input
              id={`${ids}-key`}
              type="password"
              autoComplete="off"
              placeholder={
                form.editingId !== null && providers.find((p) => p.id === form.editingId)?.hasSecret
                  ? "Saved - enter a new key to replace"
                  : "Paste key"
              }
              value={form.apiKey}
              onChange={(e) => change({ apiKey: e.target.value })}
            />
          </div>
          <div className="wide head-actions">
            <label className="check-row">
              <input type="checkbox" checked={form.enabled} onChange={(e) => change({ enabled: e.target.checked })} />
              Enabled
            </label>
            <label className="check-row">
              <input type="checkbox" checked={form.isDefault} onChange={(e) => change({ isDefault: e.target.checked })} />
              Default
            </label>
          </div>
          <div className="wide head-actions">
            <button type="button" className="btn btn-signal" disabled={saving} onClick={save}>
              {saving ? "Saving..." : form.editingId !== null ? "Save changes" : "Save provider"}
            </button>
            {providers.length > 0 && (
              <button type="button" className="btn btn-ghost" disabled={saving} onClick={close}>
                Cancel
              </button>
            )}
          </div>
        </div>
      ) : (
        <div className="assistant-provider-list">
          {primary && (
            <div className="assistant-provider-row assistant-provider-primary">
              <div>
                <div className="hint">Default provider</div>
                <strong>{primary.label}</strong>
                <div className="detail">
                  {providerSummary(primary)} · {enabledText(primary)}
                </div>
                <div className="detail">{keyText(primary)}</div>
              </div>
              {actions(primary)}
            </div>
          )}
          {others.map((p) => (
            <div key={p.id} className="assistant-provider-row">
              <div>
                <strong>{p.label}</strong>
                <div className="detail">{providerSummary(p)}</div>
                <div className="detail">
                  {enabledText(p)} · {keyText(p)}
                </div>
              </div>
              {actions(p)}
            </div>
          ))}
        </div>
      )}

      {formError && <p className="form-error">{formError}</p>}
      {lastTest &&
        (lastTest.ok ? (
          <div className="banner banner-info">
            Connected to {lastTest.selectedModel} in {lastTest.latencyMs}ms.
          </div>
        ) : (
          <div className="banner banner-danger">{lastTest.error || "Provider test failed."}</div>
        ))}
    </div>
  );
}
