// Injected into the page before any of its scripts (read as text, never
// bundled). Mirrors the desktop shell's injected script over the harness's
// test bridge: invoke resolves with the command's value or rejects with its
// sentence; listen returns an id and hands each event {event, id, payload}
// to its handler; unlisten drops it.
function installDeskwrightBridge({ url, token, after }) {
  const listeners = new Map();
  let nextId = 1;
  let seen = after;

  async function invoke(cmd, args) {
    const res = await fetch(url + "/invoke", {
      method: "POST",
      headers: { "X-Bridge-Token": token, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args }),
    });
    const answer = await res.json();
    if (answer.ok) return answer.value;
    throw answer.error;
  }

  async function pollEvents() {
    for (;;) {
      try {
        const res = await fetch(url + "/events?after=" + seen, { headers: { "X-Bridge-Token": token } });
        const { events } = await res.json();
        for (const e of events) {
          seen = Math.max(seen, e.seq);
          for (const [id, entry] of Array.from(listeners)) {
            if (entry.event !== e.event) continue;
            try {
              entry.handler({ event: e.event, id, payload: e.payload });
            } catch (err) {
              console.error(err);
            }
          }
        }
      } catch (_) {
        await new Promise((resolve) => setTimeout(resolve, 500));
      }
    }
  }

  Object.defineProperty(window, "__DESKWRIGHT__", {
    value: Object.freeze({
      invoke,
      listen(event, handler) {
        if (typeof event !== "string" || typeof handler !== "function") throw new TypeError("listen(event, handler)");
        const id = nextId++;
        listeners.set(id, { event, handler });
        return id;
      },
      unlisten(id) {
        listeners.delete(id);
      },
    }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  void pollEvents();
}
