import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { retryDelayMs, StartupLoader, type StartupFailure } from "./startup";

// A load that fails `failures` times with the sentence, then answers "loaded".
function flakyLoad(failures: number) {
  let calls = 0;
  const load = vi.fn(async () => {
    calls += 1;
    if (calls <= failures) throw "The application is still starting.";
    return "loaded";
  });
  return load;
}

describe("StartupLoader", () => {
  let loaded: string[];
  let failures: StartupFailure[];

  beforeEach(() => {
    vi.useFakeTimers();
    loaded = [];
    failures = [];
  });
  afterEach(() => vi.useRealTimers());

  const loader = (load: () => Promise<string>) =>
    new StartupLoader(load, (v) => loaded.push(v), (f) => failures.push(f));

  it("reports each failure and tries again after a growing pause", async () => {
    const load = flakyLoad(3);
    loader(load).start();
    await vi.advanceTimersByTimeAsync(0);
    expect(failures).toEqual([{ error: "The application is still starting.", retryInMs: 1000 }]);
    await vi.advanceTimersByTimeAsync(999);
    expect(load).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(load).toHaveBeenCalledTimes(2);
    expect(failures.map((f) => f.retryInMs)).toEqual([1000, 2000]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(failures.map((f) => f.retryInMs)).toEqual([1000, 2000, 4000]);
    await vi.advanceTimersByTimeAsync(4000);
    expect(loaded).toEqual(["loaded"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(load).toHaveBeenCalledTimes(4);
  });

  it("tries at once on Retry instead of waiting", async () => {
    const load = flakyLoad(1);
    const l = loader(load);
    l.start();
    await vi.advanceTimersByTimeAsync(0);
    l.retryNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(loaded).toEqual(["loaded"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(load).toHaveBeenCalledTimes(2);
  });

  it("ignores Retry while a try is running", async () => {
    let finish: (v: string) => void = () => {};
    const load = vi.fn(() => new Promise<string>((resolve) => (finish = resolve)));
    const l = loader(load);
    l.start();
    l.retryNow();
    finish("loaded");
    await vi.advanceTimersByTimeAsync(0);
    expect(load).toHaveBeenCalledTimes(1);
    expect(loaded).toEqual(["loaded"]);
  });

  it("uses no answer and tries nothing more once stopped", async () => {
    const failing = flakyLoad(100);
    const l = loader(failing);
    l.start();
    await vi.advanceTimersByTimeAsync(0);
    l.stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(failing).toHaveBeenCalledTimes(1);

    let finish: (v: string) => void = () => {};
    const late = loader(() => new Promise<string>((resolve) => (finish = resolve)));
    late.start();
    late.stop();
    finish("too late");
    await vi.advanceTimersByTimeAsync(0);
    expect(loaded).toEqual([]);
  });

  it("keeps the pause at 30 s after many failures", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 50].map(retryDelayMs)).toEqual([1000, 2000, 4000, 8000, 15000, 30000, 30000, 30000]);
  });
});
