import { useEffect, useState } from "react";
import { callCommand, isDesktop, listenEvent } from "./shell";

interface ConfigView {
  apiPort?: number;
  groups?: unknown[];
}

interface RuntimeView {
  apiServer?: { running: boolean; port: number; error?: string | null };
}

type Boot =
  | { kind: "loading" }
  | { kind: "preview" }
  | { kind: "failed"; error: string }
  | { kind: "ready"; config: ConfigView; runtime: RuntimeView };

function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

// Start-up view until the screens arrive: it loads the settings and the
// runtime picture through the desktop bridge and says when the application is ready.
export function App() {
  const [boot, setBoot] = useState<Boot>(isDesktop ? { kind: "loading" } : { kind: "preview" });
  const [events, setEvents] = useState(0);

  useEffect(() => {
    if (!isDesktop) return;
    let live = true;
    const unlisten: Array<() => void> = [];
    Promise.all([callCommand<ConfigView>("get_config"), callCommand<RuntimeView>("get_runtime_status")]).then(
      async ([config, runtime]) => {
        if (!live) return;
        setBoot({ kind: "ready", config, runtime });
        const onRuntime = await listenEvent<RuntimeView>("runtime-status", (next) => {
          setEvents((n) => n + 1);
          setBoot((b) => (b.kind === "ready" ? { ...b, runtime: next } : b));
        });
        const onConfig = await listenEvent<ConfigView>("config-changed", (next) => {
          setEvents((n) => n + 1);
          setBoot((b) => (b.kind === "ready" ? { ...b, config: next } : b));
        });
        if (live) unlisten.push(onRuntime, onConfig);
        else {
          onRuntime();
          onConfig();
        }
      },
      (err) => {
        if (live) setBoot({ kind: "failed", error: errorText(err) });
      },
    );
    return () => {
      live = false;
      unlisten.forEach((fn) => fn());
    };
  }, []);

  return (
    <main className="boot">
      <h1 className="boot-brand">tallowby Deskwright</h1>
      <div className={`boot-status is-${boot.kind}`} data-state={boot.kind}>
        <span className="boot-mark" aria-hidden="true" />
        <span className="boot-text">{statusText(boot)}</span>
        {events > 0 && <span className="boot-live" title="Live updates arrive" aria-hidden="true" />}
      </div>
      {boot.kind === "ready" && (
        <p className="boot-detail">
          {serverText(boot.runtime)} · {boot.config.groups?.length ?? 0} groups
          {events > 0 && ` · ${events} live ${events === 1 ? "update" : "updates"}`}
        </p>
      )}
    </main>
  );
}

function statusText(boot: Boot): string {
  switch (boot.kind) {
    case "loading":
      return "Loading workspace...";
    case "preview":
      return "Preview — open the application to connect.";
    case "failed":
      return `Start-up failed: ${boot.error}`;
    case "ready":
      return "Ready";
  }
}

function serverText(runtime: RuntimeView): string {
  const server = runtime.apiServer;
  if (!server) return "API server status unknown";
  if (server.running) return `API server on port ${server.port}`;
  return `API server stopped${server.error ? ` — ${server.error}` : ""}`;
}
