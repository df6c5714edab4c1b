// The headless harness with its test bridge: the real setup step, dispatcher
// and API server, reachable from the page over loopback HTTP. It binds the
// API's fixed ports: run it under the machine's port lock (CTest gives these
// tests the deskwright_api_ports resource lock).
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { harnessPath, required } from "./env";

export interface Bridge {
  url: string;
  token: string;
}

export interface Harness {
  bridge: Bridge;
  configDir: string;
  // Calls a desktop command through the bridge, as the page does; rejects with its sentence.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  // Every line the harness wrote after its ready line (answers and events).
  lines: unknown[];
  // Ends the harness (end of input) and removes its settings folder unless it was given.
  stop(): Promise<void>;
}

export interface HarnessOptions {
  // Further command-line arguments (--secrets system, --ai-endpoint ...).
  args?: string[];
  // A settings folder to start from (kept when the harness stops).
  configDir?: string;
  // Replaces the harness's environment (a test's own HOME, for one).
  env?: NodeJS.ProcessEnv;
}

export async function startHarness(options: HarnessOptions = {}): Promise<Harness> {
  const ownDir = options.configDir === undefined;
  const configDir = options.configDir ?? (await mkdtemp(join(tmpdir(), "deskwright-browser-")));
  const child: ChildProcess = spawn(
    required(harnessPath, "The harness"),
    ["--config-dir", configDir, "--bridge-port", "0", ...(options.args ?? [])],
    { stdio: ["pipe", "pipe", "inherit"], env: options.env },
  );
  const lines: unknown[] = [];
  const exited = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));
  const ready = new Promise<Bridge>((resolve, reject) => {
    const reader = createInterface({ input: child.stdout! });
    reader.on("line", (text) => {
      const line = JSON.parse(text) as { ready?: boolean; bridge?: Bridge };
      if (line.ready && line.bridge) resolve(line.bridge);
      else lines.push(line);
    });
    child.once("exit", (code) => reject(new Error(`the harness ended before it was ready (status ${code})`)));
  });
  const bridge = await ready;

  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    const res = await fetch(`${bridge.url}/invoke`, {
      method: "POST",
      headers: { "X-Bridge-Token": bridge.token, "Content-Type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
    const answer = (await res.json()) as { ok: boolean; value?: T; error?: string };
    if (!answer.ok) throw answer.error;
    return answer.value as T;
  };

  return {
    bridge,
    configDir,
    invoke,
    lines,
    async stop() {
      child.stdin!.end();
      const status = await exited;
      if (ownDir) await rm(configDir, { recursive: true, force: true });
      if (status !== 0) throw new Error(`the harness ended with status ${status}`);
    },
  };
}

// The number of the latest interface event so far (0 when none): a page opened
// now hears only the events that come after it.
export async function latestEventSeq(bridge: Bridge): Promise<number> {
  try {
    const res = await fetch(`${bridge.url}/events?after=0`, {
      headers: { "X-Bridge-Token": bridge.token },
      signal: AbortSignal.timeout(300),
    });
    const { events } = (await res.json()) as { events: Array<{ seq: number }> };
    return events.length > 0 ? events[events.length - 1].seq : 0;
  } catch {
    return 0; // no event yet: the poll waited
  }
}
