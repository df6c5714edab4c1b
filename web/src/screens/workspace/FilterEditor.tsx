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
  // wait for the extension's report, unless the user edited the form in the
  // meantime. A failed queue leaves the form as it was.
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
      const atSave = sync;
      const merged = { ...sync.form, ...changes };
      if (await queue(merged)) setSync((current) => filterSaved(current, atSave, merged));
    },
  };
}

interface Props {
  editing: FilterEditing;
  inFlight: boolean;
}

export function FilterEditor({ editing, inFlight }: Props) {
  const { form } = editing.sync;
  const edit = editing.edit;

  return (
    <>
      <div className="feed-head">Search Terms</div>
      <TermRow
        field="keywords"
        label="Search terms"
        placeholder="куплю, ищу, rent, sublet"
        saveClass="btn-signal"
        editing={editing}
        inFlight={inFlight}
      />
      <div className="feed-head">Excluded Words</div>
      <TermRow
        field="negativeKeywords"
        label="Excluded words"
        placeholder="agency, broker, sold"
        saveClass="btn-warm"
        editing={editing}
        inFlight={inFlight}
      />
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

// One row of terms: Enter saves at once; Save only an edited form, and
// neither Save nor Clear while a filter is on its way; Clear saves the whole
// form with this row emptied.
function TermRow({
  field,
  label,
  placeholder,
  saveClass,
  editing,
  inFlight,
}: Props & { field: "keywords" | "negativeKeywords"; label: string; placeholder: string; saveClass: string }) {
  const { sync, edit, save } = editing;
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    void save();
  };
  return (
    <div className="term-add">
      <input
        type="text"
        aria-label={label}
        placeholder={placeholder}
        value={sync.form[field]}
        onChange={(e) => edit(field, e.target.value)}
        onKeyDown={onKeyDown}
      />
      <button type="button" className={`btn ${saveClass} btn-sm`} disabled={!sync.dirty || inFlight} onClick={() => void save()}>
        {inFlight ? "Saving..." : "Save"}
      </button>
      <button type="button" className="btn btn-ghost btn-sm" disabled={inFlight} onClick={() => void save({ [field]: "" })}>
        Clear
      </button>
    </div>
  );
}
