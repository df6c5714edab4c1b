// The one way from the page to the desktop shell. The bridge modules are
// loaded on first use; outside the application (preview mode) there is no shell.
import type { ShellEvent, UnlistenFn } from "./bridge/event";

export type { UnlistenFn };

type InvokeFn = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
type ListenFn = <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<UnlistenFn>;

// Decided once, when the script loads: the shell injects its bridge global
// into the pages it hosts before any script of theirs runs.
export const isDesktop: boolean = typeof window !== "undefined" && window.__DESKWRIGHT__ !== undefined;

let invokeFn: InvokeFn | null = null;
let listenFn: ListenFn | null = null;

export async function loadShellBridge(): Promise<void> {
  if (!isDesktop || (invokeFn && listenFn)) return;
  // Both at once: one round trip to the shell's scheme instead of two in a row.
  const [core, events] = await Promise.all([import("./bridge/core"), import("./bridge/event")]);
  invokeFn = core.invoke;
  listenFn = events.listen;
}

// Resolves with the command's result; rejects with its error sentence.
export async function invokeShell<T>(command: string, args: Record<string, unknown>): Promise<T> {
  await loadShellBridge();
  return invokeFn!<T>(command, args);
}

// Subscribes to an interface event; each payload goes to the handler.
export async function listenShell<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  await loadShellBridge();
  return listenFn!<T>(event, (e) => handler(e.payload));
}

// A command's arguments as sent: keys whose value is undefined are left out.
export function commandArgs(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args ?? {})) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

// What a failed command shows: the desktop rejects with its sentence, preview
// mode with an Error (which reads "Error: " and the sentence).
export function errorText(err: unknown): string {
  return String(err);
}
