import { useEffect, useState, type KeyboardEvent } from "react";
import type { SourceDetail } from "../../data/types";
import {
  HISTORY_CHOICES,
  comparisonKey,
  editFilter,
  filterSaved,
  formFromSource,
  startSync,
  syncWithReport,
  type FilterForm,
  type FilterSync,
} from "../../lib/filterForm";

export interface FilterEditing {
  // The reported filter, as form values.
  reported: FilterForm;
  sync: FilterSync;
  edit: <K extends keyof FilterForm>(field: K, value: FilterForm[K]) => void;
  // Queues the form merged with `changes`; once queued, the merged values
  // wait for the extension's report. A failed queue leaves the form as it was.
  save: (changes?: Partial<FilterForm>) => Promise<void>;
}

// The filter form of a card, kept in step with what the extension reports
// without overwriting an edit or a save it has not reported back yet.
export function useFilterEditing(
  source: SourceDetail | null,
  queue: (merged: FilterForm) => Promise<boolean>,
): FilterEditing {
  const reported = formFromSource(source);
  const reportedKey = comparisonKey(reported);
  const [sync, setSync] = useState<FilterSync>(() => startSync(reported));

  useEffect(() => {
    setSync((s) => syncWithReport(s, reported));
    // The report is compared by its key: a new snapshot with the same filter changes nothing.
  }, [reportedKey, sync.pending, sync.dirty]);

  return {
    reported,
    sync,
    edit: (field, value) => setSync((s) => editFilter(s, field, value)),
    save: async (changes = {}) => {
      const merged = { ...sync.form, ...changes };
      if (await queue(merged)) setSync(filterSaved(merged));
    },
  };
}

interface Props {
  editing: FilterEditing;
  inFlight: boolean;
}

export function FilterEditor({ editing, inFlight }: Props) {
  const { sync, edit, save } = editing;
  const { form, dirty } = sync;
  const saveDisabled = !dirty || inFlight;
  const onEnter = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void save();
    }
  };
  const saveLabel = inFlight ? "Saving..." : "Save";

  return (
    <>
      <div className="feed-head">Search Terms</div>
      <div className="term-add">
        <input
          type="text"
          aria-label="Search terms"
          placeholder="куплю, ищу, rent, sublet"
          value={form.keywords}
          onChange={(e) => edit("keywords", e.target.value)}
          onKeyDown={onEnter}
        />
        <button type="button" className="btn btn-signal btn-sm" disabled={saveDisabled} onClick={() => void save()}>
          {saveLabel}
        </button>
        <button type="button" className="btn btn-ghost btn-sm" disabled={inFlight} onClick={() => void save({ keywords: "" })}>
          Clear
        </button>
      </div>
      <div className="feed-head">Excluded Words</div>
      <div className="term-add">
        <input
          type="text"
          aria-label="Excluded words"
          placeholder="agency, broker, sold"
          value={form.negativeKeywords}
          onChange={(e) => edit("negativeKeywords", e.target.value)}
          onKeyDown={onEnter}
        />
        <button type="button" className="btn btn-warm btn-sm" disabled={saveDisabled} onClick={() => void save()}>
          {saveLabel}
        </button>
        <button
          type="button"
          className="btn btn-ghost btn-sm"
          disabled={inFlight}
          onClick={() => void save({ negativeKeywords: "" })}
        >
          Clear
        </button>
      </div>
      <div className="filter-grid">
        <label>
          Match
          <select value={form.matchMode} onChange={(e) => edit("matchMode", e.target.value)}>
            <option value="any">Any term</option>
            <option value="all">All terms</option>
          </select>
        </label>
        <label>
          Min price
          <input type="number" min={0} placeholder="0" value={form.priceMin} onChange={(e) => edit("priceMin", e.target.value)} />
        </label>
        <label>
          Max price
          <input type="number" min={0} placeholder="Any" value={form.priceMax} onChange={(e) => edit("priceMax", e.target.value)} />
        </label>
        <label>
          History
          <select value={String(form.lookbackMs)} onChange={(e) => edit("lookbackMs", Number(e.target.value))}>
            {HISTORY_CHOICES.map((c) => (
              <option key={c.value} value={String(c.value)}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      </div>
    </>
  );
}
