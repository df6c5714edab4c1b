// Whether the window is in front of the user: the page visible and the window
// holding the focus. While it is not, the root element carries the class
// "window-inactive", which stops what moves only for show (the brand dot's
// pulse), so a window left open in the background paints nothing.
const INACTIVE_CLASS = "window-inactive";

export function followWindowActivity(): void {
  const root = document.documentElement;
  let focused = document.hasFocus();
  const apply = () => root.classList.toggle(INACTIVE_CLASS, !focused || document.visibilityState !== "visible");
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
