import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PULSE_CYCLE_MS, PULSE_STEP_AT_MS, PulseTicker, RING_AT_REST, ringAt, type Ring } from "./brandPulse";

describe("the ring", () => {
  it("grows from the dot's size to 9 px around it in 1 px steps while it fades out", () => {
    const rings = PULSE_STEP_AT_MS.map((_, k) => ringAt(k));
    // 29 px across at full scale: the 11 px dot and 9 px on each side.
    expect(rings.map((r) => Math.round(r.scale * 29))).toEqual([11, 13, 15, 17, 19, 21, 23, 25, 27, 29]);
    expect(rings.map((r) => Math.round(r.opacity * 9))).toEqual([9, 8, 7, 6, 5, 4, 3, 2, 1, 0]);
    expect(RING_AT_REST).toEqual({ scale: 1, opacity: 0 });
  });
});

describe("PulseTicker", () => {
  let painted: Array<[number, Ring]>;
  let ticker: PulseTicker;
  const start = Date.now();

  beforeEach(() => {
    vi.useFakeTimers({ now: start });
    painted = [];
    ticker = new PulseTicker((ring) => painted.push([Date.now() - start, ring]));
  });
  afterEach(() => vi.useRealTimers());

  it("paints each step at its time, cycle after cycle, and nothing between them", () => {
    ticker.setRunning(true);
    vi.advanceTimersByTime(2 * PULSE_CYCLE_MS - 1);
    const steps = PULSE_STEP_AT_MS.map((at, k): [number, Ring] => [at, ringAt(k)]);
    const again = steps.map(([at, ring]): [number, Ring] => [at + PULSE_CYCLE_MS, ring]);
    expect(painted).toEqual([...steps, ...again]);
  });

  it("stops at rest without a timer left, and starts a fresh cycle when run again", () => {
    ticker.setRunning(true);
    vi.advanceTimersByTime(PULSE_STEP_AT_MS[3]);
    ticker.setRunning(false);
    expect(painted.at(-1)).toEqual([PULSE_STEP_AT_MS[3], RING_AT_REST]);
    expect(vi.getTimerCount()).toBe(0);
    ticker.setRunning(false);
    expect(painted).toHaveLength(5);

    vi.advanceTimersByTime(10_000);
    ticker.setRunning(true);
    ticker.setRunning(true);
    const restart = PULSE_STEP_AT_MS[3] + 10_000;
    expect(painted.slice(5)).toEqual([[restart, ringAt(0)]]);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(PULSE_STEP_AT_MS[1]);
    expect(painted.at(-1)).toEqual([restart + PULSE_STEP_AT_MS[1], ringAt(1)]);
  });
});
