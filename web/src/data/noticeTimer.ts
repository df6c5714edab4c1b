// The one notice: a new text replaces the shown one at once and is cleared
// 7 s after it was set; an empty text clears it at once.
import { browserTimers, type Timers } from "./timers";

export const NOTICE_MS = 7000;

export class NoticeTimer {
  private pending: unknown = null;

  constructor(
    private readonly show: (text: string | null) => void,
    private readonly timers: Timers = browserTimers,
  ) {}

  set(text?: string | null): void {
    this.cancel();
    this.show(text ? text : null);
    if (text) {
      this.pending = this.timers.setTimeout(() => {
        this.pending = null;
        this.show(null);
      }, NOTICE_MS);
    }
  }

  // Stops the pending clear; the shown text stays (used when the page goes away).
  cancel(): void {
    if (this.pending !== null) this.timers.clearTimeout(this.pending);
    this.pending = null;
  }
}
