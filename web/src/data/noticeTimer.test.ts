import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NoticeTimer } from "./noticeTimer";

describe("NoticeTimer", () => {
  let shown: Array<string | null>;
  let timer: NoticeTimer;
  const current = () => shown[shown.length - 1];

  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
    timer = new NoticeTimer((text) => shown.push(text));
  });
  afterEach(() => vi.useRealTimers());

  it("clears a notice 7 s after it was set", () => {
    timer.set("Group added.");
    vi.advanceTimersByTime(6999);
    expect(current()).toBe("Group added.");
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
  });

  it("shows a newer notice at once and for a full 7 s", () => {
    timer.set("first");
    vi.advanceTimersByTime(5000);
    timer.set("second");
    expect(current()).toBe("second");
    vi.advanceTimersByTime(6999);
    expect(current()).toBe("second");
    vi.advanceTimersByTime(1);
    expect(current()).toBeNull();
    expect(shown).toEqual(["first", "second", null]);
  });

  it.each([[""], [null], [undefined]])("clears at once on an empty text (%j)", (empty) => {
    timer.set("shown");
    timer.set(empty);
    expect(current()).toBeNull();
    vi.advanceTimersByTime(10_000);
    expect(shown).toEqual(["shown", null]);
  });

  it("stops the pending clear when cancelled", () => {
    timer.set("kept");
    timer.cancel();
    vi.advanceTimersByTime(10_000);
    expect(shown).toEqual(["kept"]);
  });
});
