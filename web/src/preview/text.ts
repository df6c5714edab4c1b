// Text and id helpers of preview mode.

// The first `n` characters (code points, never half a pair).
export function cut(text: string, n: number): string {
  return Array.from(text).slice(0, n).join("");
}

export function randomHex(digits: number): string {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0"))
    .join("")
    .slice(0, digits);
}

export function randomBase36(length: number): string {
  const bytes = new Uint8Array(length);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => (b % 36).toString(36)).join("");
}

// A text argument as given: trimmed, or empty when it is not a text.
export function trimmed(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}
