import { browserTimers, type Timers } from "../data/timers";
import { onWindowActivity, windowIsActive } from "./windowActivity";

// The brand dots' pulse: a ring that grows from under the dot (11 of its
// 29 px) to 9 px around it while it fades out, every 2.6 s. It moves in ten
// steps of 1 px and a ninth of its colour, each where the easing curve of the
// page passes halfway to it, over the first 0.7 s of the cycle; the ring,
// faded out, then rests until the next cycle.
//
// Timers set each step rather than a running CSS animation: while any
// animation runs, the web view renders at the display's rate even between
// steps, and that, not the steps, was most of an idle window's CPU. The ring
// is drawn from two custom properties on the dot, so a step restyles and
// repaints that dot and nothing else.
export const PULSE_CYCLE_MS = 2600;
export const PULSE_STEP_AT_MS = [0, 19, 60, 103, 151, 204, 269, 350, 470, 707];

export interface Ring {
  scale: number;
  opacity: number;
}

// The ring after step `k`; the last one is the ring at rest.
export function ringAt(k: number): Ring {
  const last = PULSE_STEP_AT_MS.length - 1;
  return { scale: (11 + 2 * k) / 29, opacity: (last - k) / last };
}

export const RING_AT_REST = ringAt(PULSE_STEP_AT_MS.length - 1);

// Runs the steps while on; off, the ring rests and no timer is left.
export class PulseTicker {
  private handle: unknown = null;

  constructor(
    private readonly paint: (ring: Ring) => void,
    private readonly timers: Timers = browserTimers,
  ) {}

  get running(): boolean {
    return this.handle !== null;
  }

  setRunning(on: boolean): void {
    if (on === this.running) return;
    if (on) {
      this.step(0);
    } else {
      this.timers.clearTimeout(this.handle);
      this.handle = null;
      this.paint(RING_AT_REST);
    }
  }

  private step(k: number): void {
    this.paint(ringAt(k));
    const next = k + 1 < PULSE_STEP_AT_MS.length ? k + 1 : 0;
    const wait = next === 0 ? PULSE_CYCLE_MS - PULSE_STEP_AT_MS[k] : PULSE_STEP_AT_MS[next] - PULSE_STEP_AT_MS[k];
    this.handle = this.timers.setTimeout(() => this.step(next), wait);
  }
}

// The dots on the page share one ticker, which runs while there is a dot,
// the window is in front of the user and no reduced motion is asked for.
const dots = new Set<HTMLElement>();
const paintDots = (ring: Ring) => {
  for (const dot of dots) {
    dot.style.setProperty("--ring-scale", ring.scale.toFixed(4));
    dot.style.setProperty("--ring-opacity", ring.opacity.toFixed(4));
  }
};
const ticker = new PulseTicker(paintDots);
let reducedMotion: MediaQueryList | null = null;

function update(): void {
  ticker.setRunning(dots.size > 0 && windowIsActive() && !reducedMotion!.matches);
}

// Adds a dot to the pulse; the returned function takes it out.
export function pulseBrandDot(dot: HTMLElement): () => void {
  if (!reducedMotion) {
    reducedMotion = window.matchMedia("(prefers-reduced-motion: reduce)");
    reducedMotion.addEventListener("change", update);
    onWindowActivity(update);
  }
  // A dot added mid-cycle shows the ring at rest (the stylesheet's
  // defaults) until the next step.
  dots.add(dot);
  update();
  return () => {
    dots.delete(dot);
    update();
  };
}
