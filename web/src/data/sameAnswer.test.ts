import { describe, expect, it } from "vitest";
import { sameJson, unlessChanged } from "./sameAnswer";

const snapshot = {
  cpuPercent: 12.5,
  memoryStatusLevel: null,
  topCpuConsumers: [
    { label: "Chromium", cpuPercent: 8, processCount: 3 },
    { label: "Xorg", cpuPercent: 2, processCount: 1 },
  ],
  pressure: "low",
  generatedAt: 1_700_000_000_000,
};
const copy = () => structuredClone(snapshot);

describe("sameJson", () => {
  it.each<[string, unknown, unknown, boolean]>([
    ["a copy", snapshot, copy(), true],
    ["the same keys in another order", { a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }, true],
    ["empty objects and arrays", { a: {}, b: [] }, { a: {}, b: [] }, true],
    ["a later sample", snapshot, { ...copy(), generatedAt: snapshot.generatedAt + 5000 }, false],
    ["a nested figure", snapshot, { ...copy(), topCpuConsumers: [{ ...snapshot.topCpuConsumers[0], cpuPercent: 9 }, snapshot.topCpuConsumers[1]] }, false],
    ["a list in another order", snapshot, { ...copy(), topCpuConsumers: [...snapshot.topCpuConsumers].reverse() }, false],
    ["a shorter list", [1, 2], [1], false],
    ["a key more", { a: 1 }, { a: 1, b: 2 }, false],
    ["a key missing on the other side with undefined", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["null against a missing value", { a: null }, {}, false],
    ["null against an object", null, {}, false],
    ["an array against an object", [], {}, false],
    ["a number against its text", { a: 1 }, { a: "1" }, false],
  ])("%s", (_name, a, b, same) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});

describe("unlessChanged", () => {
  it("keeps the held answer when the new one equals it, else takes the new one", () => {
    const held = copy();
    expect(unlessChanged(held, copy())).toBe(held);
    const later = { ...copy(), cpuPercent: 13 };
    expect(unlessChanged(held, later)).toBe(later);
    const first = copy();
    expect(unlessChanged(null, first)).toBe(first);
  });
});
