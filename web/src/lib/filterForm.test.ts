import { describe, expect, it } from "vitest";
import type { SourceDetail } from "../data/types";
import {
  comparisonKey,
  editFilter,
  filterSaved,
  filterValue,
  formFromSource,
  historyLabel,
  historyRule,
  normalizeTerms,
  priceRule,
  startSync,
  syncWithReport,
  type FilterForm,
  type FilterSync,
} from "./filterForm";

const form = (extra: Partial<FilterForm> = {}): FilterForm => ({
  keywords: "rent, sublet",
  negativeKeywords: "",
  matchMode: "any",
  priceMin: "",
  priceMax: "",
  lookbackMs: 0,
  ...extra,
});

describe("the price and history rules", () => {
  it.each<[unknown, string]>([
    [undefined, ""],
    [null, ""],
    ["  ", ""],
    ["12.9", "12"],
    [12.9, "12"],
    [" 1000 ", "1000"],
    ["0", "0"],
    ["-0", "0"],
    ["-5", "-5"],
    ["1,500", "1,500"],
    ["x".repeat(40), "x".repeat(32)],
    ["€".repeat(40), "€".repeat(32)],
  ])("price %j gives %j", (value, text) => {
    expect(priceRule(value)).toBe(text);
  });

  it.each<[unknown, number, string]>([
    [undefined, 0, "None"],
    [null, 0, "None"],
    [0, 0, "None"],
    [3_600_000, 3_600_000, "1 hour"],
    ["3600000", 3_600_000, "1 hour"],
    [7_200_000, 0, "None"],
    [-3_600_000, 0, "None"],
    [Number.NaN, 0, "None"],
    ["soon", 0, "None"],
  ])("history %j gives %d (%s)", (value, ms, label) => {
    expect(historyRule(value)).toBe(ms);
    expect(historyLabel(historyRule(value))).toBe(label);
  });
});

describe("the filter texts", () => {
  it.each<[string, string]>([
    ["rent; sublet", "rent, sublet"],
    [" rent ,,\n sublet;;", "rent, sublet"],
    ["rent\r\nsublet", "rent, sublet"],
    [" , ; ", ""],
  ])("terms %j normalise to %j", (text, terms) => {
    expect(normalizeTerms(text)).toBe(terms);
  });

  it("reads the form from the reported filter", () => {
    const source: SourceDetail = {
      keywords: ["rent", "sublet"],
      negativeKeywords: ["agency"],
      matchMode: "ALL",
      priceMin: "12.9",
      priceMax: 1500,
      lookbackMs: 7_200_000,
    };
    expect(formFromSource(source)).toEqual({
      keywords: "rent, sublet",
      negativeKeywords: "agency",
      matchMode: "any",
      priceMin: "12",
      priceMax: "1500",
      lookbackMs: 0,
    });
    expect(formFromSource({ ...source, matchMode: "all" }).matchMode).toBe("all");
    expect(formFromSource(null)).toEqual(form({ keywords: "" }));
  });

  it("sends the terms as typed and the prices after the rule", () => {
    expect(filterValue(form({ priceMin: "1000" }))).toBe(
      '{"keywords":"rent, sublet","negativeKeywords":"","matchMode":"any","priceMin":"1000","priceMax":"","lookbackMs":0}',
    );
    expect(JSON.parse(filterValue(form({ keywords: "rent; sublet", priceMin: "12.9", priceMax: "-5", lookbackMs: 3_600_000 })))).toEqual({
      keywords: "rent; sublet",
      negativeKeywords: "",
      matchMode: "any",
      priceMin: "12",
      priceMax: "-5",
      lookbackMs: 3_600_000,
    });
  });

  it.each<[string, Partial<FilterForm>, Partial<FilterForm>, boolean]>([
    ["separators and spaces", { keywords: "rent; sublet" }, { keywords: " rent,\nsublet " }, true],
    ["term order matters", { keywords: "rent, sublet" }, { keywords: "sublet, rent" }, false],
    ["prices after the rule", { priceMin: "12.9" }, { priceMin: "12" }, true],
    ["history after the rule", { lookbackMs: 7_200_000 }, { lookbackMs: 0 }, true],
    ["match mode", { matchMode: "all" }, { matchMode: "any" }, false],
    ["excluded words", { negativeKeywords: "agency" }, { negativeKeywords: "" }, false],
  ])("the comparison key: %s", (_name, a, b, same) => {
    expect(comparisonKey(form(a)) === comparisonKey(form(b))).toBe(same);
  });
});

describe("keeping the form in step with the reports", () => {
  const reported = form({ keywords: "rent" });

  it("follows the report while untouched, settling on the same state", () => {
    const s = startSync(reported);
    expect(syncWithReport(s, reported)).toBe(s);
    const next = form({ keywords: "rent, studio" });
    expect(syncWithReport(s, next)).toEqual({ form: next, dirty: false, pending: null });
  });

  it("never overwrites an edit", () => {
    const edited = editFilter(startSync(reported), "keywords", "rent, studio");
    expect(edited).toEqual({ form: form({ keywords: "rent, studio" }), dirty: true, pending: null });
    expect(syncWithReport(edited, form({ keywords: "other" }))).toBe(edited);
  });

  it("keeps a saved filter until the extension reports it, then follows the report", () => {
    const typed = form({ keywords: "rent; sublet" });
    const atSave = editFilter(startSync(reported), "keywords", "rent; sublet");
    let s: FilterSync = filterSaved(atSave, atSave, typed);
    // The old filter is still reported: the saved one stays.
    s = syncWithReport(s, reported);
    expect(s).toEqual({ form: typed, dirty: false, pending: typed });
    expect(syncWithReport(s, reported)).toBe(s);
    // The extension applied it and reports the terms as a list.
    const confirmed = formFromSource({ keywords: ["rent", "sublet"], negativeKeywords: [] });
    s = syncWithReport(s, confirmed);
    expect(s).toEqual({ form: confirmed, dirty: false, pending: null });
    expect(syncWithReport(s, confirmed)).toBe(s);
  });

  it("an edit while waiting drops the saved filter and keeps the edit", () => {
    const atSave = startSync(form({ keywords: "a" }));
    const waiting = filterSaved(atSave, atSave, form({ keywords: "a" }));
    const edited = editFilter(waiting, "priceMax", "900");
    expect(edited).toEqual({ form: form({ keywords: "a", priceMax: "900" }), dirty: true, pending: null });
    expect(syncWithReport(edited, form({ keywords: "a" }))).toBe(edited);
  });

  describe("when a save was queued", () => {
    const untouched = startSync(reported);
    const edited = editFilter(untouched, "keywords", "rent, studio");
    const merged = form({ keywords: "rent, studio" });
    const waitingFor = (f: FilterForm): FilterSync => ({ form: f, dirty: false, pending: f });
    it.each<[string, FilterSync, FilterSync, FilterForm, FilterSync]>([
      ["the saved values wait for the report", edited, edited, merged, waitingFor(merged)],
      ["a Clear saves the form with its row emptied", edited, edited, form({ keywords: "" }), waitingFor(form({ keywords: "" }))],
      // Enter on an untouched form, and a report that refilled it meanwhile.
      ["a report that arrived meanwhile gives way", untouched, startSync(form({ keywords: "other" })), reported, waitingFor(reported)],
      [
        "an edit typed while the save was on its way stays",
        edited,
        editFilter(edited, "keywords", "rent, studio, loft"),
        merged,
        editFilter(edited, "keywords", "rent, studio, loft"),
      ],
    ])("%s", (_name, atSave, current, saved, next) => {
      expect(filterSaved(current, atSave, saved)).toEqual(next);
    });
  });

  it("drops a confirmed pending filter without touching a dirty form", () => {
    const dirtyWaiting: FilterSync = { form: form({ keywords: "typing" }), dirty: true, pending: form({ keywords: "a" }) };
    expect(syncWithReport(dirtyWaiting, form({ keywords: "a" }))).toEqual({
      form: form({ keywords: "typing" }),
      dirty: true,
      pending: null,
    });
  });
});
