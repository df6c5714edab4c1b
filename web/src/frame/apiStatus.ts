// The text of the top bar's local API chip.
import type { RuntimeSnapshot } from "../data/types";

export function apiStatusLabel(runtime: Pick<RuntimeSnapshot, "apiServer">): string {
  const server = runtime.apiServer;
  if (server.running) return `api :${server.port}`;
  if ((server.error ?? "").toLowerCase().includes("already in use")) return "api port busy";
  return "api offline";
}
