// Whether the window is in front of the user: the page visible and the window
// holding the focus. While it is not, the root element carries the class
// "window-inactive", which stops what moves only for show (a load bar's
// slide), and the listeners hear of each change (the brand dots' pulse), so a
// window left open in the background paints nothing.
const INACTIVE_CLASS = "window-inactive";

type Listener = (active: boolean) => void;

let active = true;
const listeners = new Set<Listener>();

export function followWindowActivity(): void {
  const root = document.documentElement;
  let focused = document.hasFocus();
  const apply = () => {
    const now = focused && document.visibilityState === "visible";
    root.classList.toggle(INACTIVE_CLASS, !now);
    if (now === active) return;
    active = now;
    listeners.forEach((listener) => listener(now));
  };
  window.addEventListener("focus", () => {
    focused = true;
    apply();
  });
  window.addEventListener("blur", () => {
    focused = false;
    apply();
  });
  document.addEventListener("visibilitychange", apply);
  apply();
}

export function windowIsActive(): boolean {
  return active;
}

// Calls `listener` with each change; the returned function stops it.
export function onWindowActivity(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
