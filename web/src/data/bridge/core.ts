// The bridge module for commands. The desktop shell injects one global into
// the pages it hosts; this module is the only code that touches it for calls.

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

interface ShellBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent<unknown>) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __DESKWRIGHT__?: ShellBridge;
  }
}

export function shellBridge(): ShellBridge {
  const bridge = window.__DESKWRIGHT__;
  if (!bridge) throw new Error("The desktop shell bridge is not available.");
  return bridge;
}

// Resolves with the command's result; rejects with the command's error sentence.
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shellBridge().invoke(command, args) as Promise<T>;
}
