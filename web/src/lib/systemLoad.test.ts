import { describe, expect, it } from "vitest";
import type { SystemLoadSnapshot } from "../data/types";
import {
  busyCores,
  busyMemory,
  clampPercent,
  coresText,
  loadFacts,
  loadMeters,
  loadSummary,
  loadTone,
  memoryBreakdown,
} from "./systemLoad";

const GIB = 1024 ** 3;
const NOW = 1_700_000_000_000;

const snapshot = (extra: Partial<SystemLoadSnapshot> = {}): SystemLoadSnapshot => ({
  cpuPercent: 20,
  loadPercent: 30,
  memoryUsedBytes: 8 * GIB,
  memoryTotalBytes: 32 * GIB,
  memoryAppBytes: 5 * GIB,
  memoryWiredBytes: 2 * GIB,
  memoryCompressedBytes: 0,
  memoryReclaimableBytes: 3 * GIB,
  memoryFreeBytes: 20 * GIB,
  memoryStatusLevel: null,
  swapUsedBytes: 0,
  swapTotalBytes: 0,
  helperMemoryBytes: 52 * 1024 * 1024,
  topCpuConsumers: [],
  topMemoryConsumers: [],
  pressure: "low",
  generatedAt: NOW - 3_000,
  ...extra,
});

describe("clamp and tone", () => {
  it.each<[number, number]>([
    [-5, 0],
    [42.5, 42.5],
    [250, 100],
    [Number.NaN, 0],
    [Number.POSITIVE_INFINITY, 0],
  ])("clamps %d to %d", (x, y) => {
    expect(clampPercent(x)).toBe(y);
  });

  it.each<[number, string]>([
    [59.9, "low"],
    [60, "moderate"],
    [84.9, "moderate"],
    [85, "high"],
  ])("%d%% is %s", (x, tone) => {
    expect(loadTone(x)).toBe(tone);
  });
});

describe("the summary", () => {
  it.each<[string, Partial<SystemLoadSnapshot>, string]>([
    ["level 3", { memoryStatusLevel: 3, pressure: "low" }, "Memory under pressure"],
    ["level 4", { memoryStatusLevel: 4 }, "Memory under pressure"],
    ["level 2 beats high pressure", { memoryStatusLevel: 2, pressure: "high" }, "Memory getting tight"],
    ["high pressure without a level", { memoryStatusLevel: null, pressure: "high" }, "Heavy load, system still OK"],
    ["high pressure at level 1", { memoryStatusLevel: 1, pressure: "high" }, "Heavy load, system still OK"],
    ["moderate pressure", { pressure: "moderate" }, "Busy but manageable"],
    ["memory at 55 %", { memoryStatusLevel: 1, memoryUsedBytes: 0.55 * 32 * GIB }, "Busy but manageable"],
    ["memory just under 50 %", { memoryUsedBytes: 0.49 * 32 * GIB }, "Comfortable load"],
    ["no memory total", { memoryTotalBytes: 0, memoryUsedBytes: 5 }, "Comfortable load"],
  ])("%s", (_name, extra, title) => {
    expect(loadSummary(snapshot(extra)).title).toBe(title);
  });
});

describe("the meters", () => {
  it("clamp values and colour them by tone", () => {
    const meters = loadMeters(snapshot({ cpuPercent: 250, loadPercent: 43.4, pressure: "moderate", memoryUsedBytes: 28 * GIB }));
    expect(meters).toEqual([
      { label: "System load", value: "43%", percent: 43, tone: "moderate" },
      { label: "CPU total", value: "100%", percent: 100, tone: "high" },
      { label: "Memory used", value: "28.0 GB / 32.0 GB", percent: 88, tone: "high" },
    ]);
  });

  it("fill their bars to the whole percent, so a sample that moves them less changes nothing", () => {
    const fills = (extra: Partial<SystemLoadSnapshot>) => loadMeters(snapshot(extra)).map((m) => m.percent);
    expect(fills({ loadPercent: 18.2, cpuPercent: 18.49, memoryUsedBytes: 13.7 * GIB })).toEqual([18, 18, 43]);
    expect(fills({ loadPercent: 17.5, cpuPercent: 18.4, memoryUsedBytes: 13.71 * GIB })).toEqual([18, 18, 43]);
  });

  it("lists the memory breakdown", () => {
    expect(memoryBreakdown(snapshot())).toEqual([
      ["Apps", "5.00 GB"],
      ["System", "2.00 GB"],
      ["Compressed", "—"],
      ["Free", "20.0 GB"],
    ]);
  });
});

describe("busy cores and memory", () => {
  it.each<[number, string]>([
    [Number.NaN, "0 cores"],
    [5, "<0.1 cores"],
    [-20, "<0.1 cores"],
    [10, "0.1 cores"],
    [100, "1.0 core"],
    [104, "1.0 core"],
    [320, "3.2 cores"],
    [1_200, "12 cores"],
  ])("%d%% is %s", (percent, text) => {
    expect(coresText(percent)).toBe(text);
  });

  it("lists the first two consumers above zero", () => {
    const s = snapshot({
      topCpuConsumers: [
        { label: "Idle", cpuPercent: 0, processCount: 4 },
        { label: "Chrome", cpuPercent: 320, processCount: 23 },
        { label: "Node", cpuPercent: 5, processCount: 1 },
        { label: "Third", cpuPercent: 50, processCount: 2 },
      ],
      topMemoryConsumers: [
        { label: "Chrome", memoryBytes: 4 * GIB, processCount: 23 },
        { label: "Empty", memoryBytes: 0, processCount: 1 },
        { label: "Edge", memoryBytes: GIB, processCount: 1 },
      ],
    });
    expect(busyCores(s)).toEqual([
      { label: "Chrome", note: "23 processes", figure: "3.2 cores" },
      { label: "Node", note: "1 process", figure: "<0.1 cores" },
    ]);
    expect(busyMemory(s)).toEqual([
      { label: "Chrome", note: "23 processes", figure: "4.00 GB" },
      { label: "Edge", note: "1 process", figure: "1.00 GB" },
    ]);
  });
});

describe("the facts line", () => {
  it.each<[number | null, string | null]>([
    [null, null],
    [0, "System memory OK"],
    [1, "System memory OK"],
    [2, "System memory tight"],
    [3, "System memory critical"],
  ])("memory status level %j", (level, status) => {
    const facts = loadFacts(snapshot({ memoryStatusLevel: level, swapUsedBytes: 280 * 1024 * 1024 }), NOW);
    expect(facts).toEqual([
      ...(status ? [status] : []),
      "Swap 280 MB",
      "Reclaimable 3.00 GB",
      "Helper 52.0 MB",
      "Updated just now",
    ]);
  });
});
