// The one way from the interface to the desktop commands. The bridge modules
// are loaded on first use; outside the application (preview) there is none.
import type { ShellEvent, UnlistenFn } from "./bridge/event";

type InvokeFn = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type ListenFn = <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<UnlistenFn>;

export const isDesktop: boolean = typeof window !== "undefined" && window.__DESKWRIGHT__ !== undefined;

let invokeFn: InvokeFn | null = null;
let listenFn: ListenFn | null = null;

export async function loadShellBridge(): Promise<void> {
  if (!isDesktop || (invokeFn && listenFn)) return;
  const core = await import("./bridge/core");
  const events = await import("./bridge/event");
  invokeFn = core.invoke;
  listenFn = events.listen;
}

export async function callCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  if (!isDesktop) throw new Error("Preview mode: open the application to reach the desktop commands.");
  await loadShellBridge();
  return invokeFn!<T>(command, args);
}

export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  await loadShellBridge();
  return listenFn!<T>(event, (e) => handler(e.payload));
}
