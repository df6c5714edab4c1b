// A point in time read from a text with the page's date parser. A text that
// reads as a number is a count, never a date: the parser would take "0" for
// the year 2000 and "5" for May 2001.
export function dateTextMs(value: unknown): number | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (text === "" || Number.isFinite(Number(text))) return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}
