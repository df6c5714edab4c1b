// The first load of the page: it is tried until it succeeds. A failure is
// reported with its text and tried again after a growing pause, or at once
// when the user asks.
import { browserTimers, type Timers } from "./timers";

const RETRY_DELAYS_MS = [1000, 2000, 4000, 8000, 15000, 30000];

// The pause after the failed attempt number `attempt` (0 for the first).
export function retryDelayMs(attempt: number): number {
  return RETRY_DELAYS_MS[Math.min(Math.max(0, attempt), RETRY_DELAYS_MS.length - 1)];
}

export interface StartupFailure {
  error: string;
  // The pause before the next automatic attempt.
  retryInMs: number;
}

export class StartupLoader<T> {
  private attempt = 0;
  private timer: unknown = null;
  private inFlight = false;
  private stopped = false;

  constructor(
    private readonly load: () => Promise<T>,
    private readonly onLoaded: (value: T) => void,
    private readonly onFailed: (failure: StartupFailure) => void,
    private readonly describe: (err: unknown) => string = String,
    private readonly timers: Timers = browserTimers,
  ) {}

  start(): void {
    void this.run();
  }

  // Tries again now instead of waiting for the pause; ignored while a try runs.
  retryNow(): void {
    if (this.stopped || this.inFlight) return;
    this.clearTimer();
    void this.run();
  }

  // The page goes away: nothing more is tried and no late answer is used.
  stop(): void {
    this.stopped = true;
    this.clearTimer();
  }

  private async run(): Promise<void> {
    this.inFlight = true;
    let value: T;
    try {
      value = await this.load();
    } catch (err) {
      this.inFlight = false;
      if (this.stopped) return;
      const retryInMs = retryDelayMs(this.attempt++);
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        void this.run();
      }, retryInMs);
      this.onFailed({ error: this.describe(err), retryInMs });
      return;
    }
    this.inFlight = false;
    if (!this.stopped) this.onLoaded(value);
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
