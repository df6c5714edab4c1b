// Poll answers that change nothing: the value already held is kept, so
// nothing that reads it renders, lays out or paints again.

// Whether two values read from JSON are the same: equal strings, numbers,
// booleans or null; arrays of the same values in the same order; objects with
// the same keys (in any order) and the same values.
export function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
    return a.every((item, i) => sameJson(item, b[i]));
  }
  const x = a as Record<string, unknown>;
  const y = b as Record<string, unknown>;
  const keys = Object.keys(x);
  if (keys.length !== Object.keys(y).length) return false;
  return keys.every((key) => Object.hasOwn(y, key) && sameJson(x[key], y[key]));
}

// The answer to hold from now on: the previous one when the new one equals it.
export function unlessChanged<T>(previous: T | null, next: T): T {
  return previous !== null && sameJson(previous, next) ? previous : next;
}
