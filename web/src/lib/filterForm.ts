// A slot card's filter editor: the form read from what the extension
// reported, the value a save queues, the key by which two filters are the
// same, and the rules that keep the form in step with the reports without
// ever overwriting the user's edits.
import type { SourceDetail } from "../data/types";

export interface FilterForm {
  keywords: string;
  negativeKeywords: string;
  matchMode: string;
  priceMin: string;
  priceMax: string;
  lookbackMs: number;
}

export const HISTORY_CHOICES: Array<{ label: string; value: number }> = [
  { label: "None", value: 0 },
  { label: "1 hour", value: 3_600_000 },
];

const PRICE_TEXT_CHARS = 32;

// A whole number of 0 or more when the text is one (fraction dropped);
// other text cut to 32 characters.
export function priceRule(value: unknown): string {
  const text = value === null || value === undefined ? "" : String(value).trim();
  if (text === "") return "";
  const n = Number(text);
  if (Number.isFinite(n) && n >= 0) return String(Math.trunc(n) || 0);
  return Array.from(text).slice(0, PRICE_TEXT_CHARS).join("");
}

// One of the history choices, else 0.
export function historyRule(value: unknown): number {
  const n = value === null || value === undefined ? 0 : Number(value);
  if (!Number.isFinite(n) || n < 0) return 0;
  return HISTORY_CHOICES.some((c) => c.value === n) ? n : 0;
}

export function historyLabel(lookbackMs: number): string {
  return HISTORY_CHOICES.find((c) => c.value === lookbackMs)?.label ?? "None";
}

// Terms split at commas, line breaks and semicolons, trimmed, empty ones dropped.
export function normalizeTerms(text: string): string {
  return text
    .split(/[,;\r\n]+/u)
    .map((t) => t.trim())
    .filter((t) => t !== "")
    .join(", ");
}

export function formFromSource(source: SourceDetail | null | undefined): FilterForm {
  return {
    keywords: (source?.keywords ?? []).join(", "),
    negativeKeywords: (source?.negativeKeywords ?? []).join(", "),
    matchMode: source?.matchMode === "all" ? "all" : "any",
    priceMin: priceRule(source?.priceMin),
    priceMax: priceRule(source?.priceMax),
    lookbackMs: historyRule(source?.lookbackMs),
  };
}

// Two forms are the same filter when their keys are equal.
export function comparisonKey(form: FilterForm): string {
  return JSON.stringify({
    keywords: normalizeTerms(form.keywords),
    negativeKeywords: normalizeTerms(form.negativeKeywords),
    matchMode: form.matchMode,
    priceMin: priceRule(form.priceMin),
    priceMax: priceRule(form.priceMax),
    lookbackMs: historyRule(form.lookbackMs),
  });
}

// The value queued with "set_filter_profile": the terms as typed.
export function filterValue(form: FilterForm): string {
  return JSON.stringify({
    keywords: form.keywords,
    negativeKeywords: form.negativeKeywords,
    matchMode: form.matchMode,
    priceMin: priceRule(form.priceMin),
    priceMax: priceRule(form.priceMax),
    lookbackMs: historyRule(form.lookbackMs),
  });
}

export interface FilterSync {
  form: FilterForm;
  // The user has edited the form since it was last filled or saved.
  dirty: boolean;
  // Saved from this card and not yet reported back by the extension.
  pending: FilterForm | null;
}

export function startSync(reported: FilterForm): FilterSync {
  return { form: reported, dirty: false, pending: null };
}

const sameForm = (a: FilterForm, b: FilterForm) =>
  (Object.keys(a) as Array<keyof FilterForm>).every((k) => a[k] === b[k]);

// Run whenever the report's key, the pending filter or the dirty flag
// changes. Answers the very same state when nothing changes, so that
// applying it settles at once.
export function syncWithReport(state: FilterSync, reported: FilterForm): FilterSync {
  if (state.pending && comparisonKey(state.pending) === comparisonKey(reported)) {
    return { form: state.dirty ? state.form : reported, dirty: state.dirty, pending: null };
  }
  if (state.dirty) return state;
  const wanted = state.pending ?? reported;
  return sameForm(state.form, wanted) ? state : { ...state, form: wanted };
}

export function editFilter<K extends keyof FilterForm>(state: FilterSync, field: K, value: FilterForm[K]): FilterSync {
  return { form: { ...state.form, [field]: value }, dirty: true, pending: null };
}

// After the save of `merged` was queued: the saved values wait for the
// extension's report. `atSave` is the state the save started from; a form
// edited since (while the save was on its way) is the user's and stays.
export function filterSaved(current: FilterSync, atSave: FilterSync, merged: FilterForm): FilterSync {
  if (current.dirty && !sameForm(current.form, atSave.form)) return current;
  return { form: merged, dirty: false, pending: merged };
}
