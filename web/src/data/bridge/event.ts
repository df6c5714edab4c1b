// The bridge module for interface events.
import { shellBridge, type ShellEvent } from "./core";

export type { ShellEvent };
export type UnlistenFn = () => void;

export async function listen<T>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const bridge = shellBridge();
  const id = bridge.listen(event, handler as (event: ShellEvent<unknown>) => void);
  return () => bridge.unlisten(id);
}
