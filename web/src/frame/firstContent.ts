// The performance mark "first-content": set once, when the frame (the first
// real content, after the loading view) is on screen. A standard mark, so the
// page needs no way of its own to the shell for it; the desktop shell watches
// for it to time its start-up.
const FIRST_CONTENT_MARK = "first-content";

let marked = false;

export function markFirstContent(): void {
  if (marked) return;
  marked = true;
  // The first callback runs just before the frame holding the content is
  // painted; the second one just before the next frame, when it has been.
  requestAnimationFrame(() => requestAnimationFrame(() => performance.mark(FIRST_CONTENT_MARK)));
}
