import { useState } from "react";
import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import {
  exampleTarget,
  healthExample,
  heartbeatExample,
  maskToken,
  portChangeNotice,
  portEntryNumber,
  shownPort,
  telegramInstances,
} from "../../lib/settings";
import { ScreenHead } from "../ScreenHead";
import { COPY_FAILED_NOTICE, copyText } from "./copyText";
import { ExtensionCard } from "./ExtensionCard";

// The fifth tab: the link to the browser extension (local API, pairing token,
// port), the controls of each Telegram extension, two example requests and
// the privacy note.
export function SettingsScreen() {
  const { config, runtime, setApiPort, regenerateToken, restartApiServer, setNotice } = useHelper();
  const [revealed, setRevealed] = useState(false);
  const [portEntry, setPortEntry] = useState("");
  if (!config || !runtime) return null;

  const port = shownPort(config, runtime);
  const token = config.pairingToken;
  const shownToken = revealed ? token : maskToken(token);
  const server = runtime.apiServer;
  const target = exampleTarget(config, runtime);
  const instances = telegramInstances(runtime);

  const copy = (label: string, text: string) =>
    copyText(text).then((ok) => setNotice(ok ? `${label} copied.` : COPY_FAILED_NOTICE));

  const applyPort = () => {
    const requested = portEntryNumber(portEntry);
    if (requested === null) return;
    setApiPort(requested).then(
      (refreshed) => {
        setNotice(portChangeNotice(refreshed.apiServer));
        setPortEntry("");
      },
      (err) => setNotice(errorText(err)),
    );
  };

  const regenerate = () =>
    regenerateToken().then(
      () => setNotice("New pairing token generated — old token is now rejected."),
      () => {},
    );

  return (
    <section className="settings">
      <ScreenHead
        eyebrow=" local configuration"
        title="Settings"
        sub="Everything below lives on this device. Nothing is sent anywhere."
      />
      <div className="settings-stack">
        <div className="card">
          <h3>Extension pairing</h3>
          <p className="hint">
            The Telegram extension reports monitoring status to this local address. Pair once from the extension popup,
            then manage groups from Workspace. Helper tries the default port first and automatically uses a nearby local
            fallback if needed.
          </p>
          <div className="kv">
            <span className="k">Local API</span>
            <code>
              127.0.0.1:{port} · {server.running ? "running" : "offline"}
            </code>
            {!server.running && (
              <button type="button" className="btn btn-ghost btn-sm" onClick={() => restartApiServer().catch(() => {})}>
                Retry
              </button>
            )}
          </div>
          {server.error && <div className="banner banner-danger api-error">{server.error}</div>}
          <div className="kv">
            <span className="k">Pairing token</span>
            <code className="token">{shownToken}</code>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => setRevealed(!revealed)}>
              {revealed ? "Hide" : "Reveal"}
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => copy("Token", token)}>
              Copy
            </button>
            <button type="button" className="btn btn-warm btn-sm" onClick={regenerate}>
              Regenerate
            </button>
          </div>
          <div className="kv">
            <label className="k" htmlFor="settings-port">
              Change port
            </label>
            <input
              id="settings-port"
              className="port-field"
              type="number"
              min={1024}
              max={65535}
              placeholder={String(port)}
              value={portEntry}
              onChange={(e) => setPortEntry(e.target.value)}
            />
            <button type="button" className="btn btn-ghost btn-sm" onClick={applyPort}>
              Apply
            </button>
          </div>
        </div>

        <div className="card">
          <h3>Telegram extensions</h3>
          <p className="hint">
            Daily controls live here. The popup can stay as a fallback while each browser extension works in the
            background.
          </p>
          {instances.length === 0 ? (
            <p className="hint extension-empty">
              No Telegram extension has reported in yet. Connect Helper from the extension popup once, then this section
              becomes the controller.
            </p>
          ) : (
            <div className="extension-list">
              {instances.map((instance) => (
                <ExtensionCard key={instance.instanceId} instance={instance} />
              ))}
            </div>
          )}
        </div>

        <div className="card">
          <h3>Test the local API</h3>
          <p className="hint">Health check:</p>
          <pre className="curl-block">{healthExample(port, shownToken)}</pre>
          <button type="button" className="btn btn-ghost btn-sm curl-copy" onClick={() => copy("Health curl", healthExample(port, token))}>
            Copy
          </button>
          <p className="hint curl-hint">Send a heartbeat for Window 1 (flips it to Active for 90 seconds):</p>
          <pre className="curl-block">{heartbeatExample(port, shownToken, target)}</pre>
          <button
            type="button"
            className="btn btn-ghost btn-sm curl-copy"
            onClick={() => copy("Heartbeat curl", heartbeatExample(port, token, target))}
          >
            Copy
          </button>
        </div>

        <div className="card">
          <h3>Privacy</h3>
          <p className="hint">
            The helper keeps Telegram group URLs, names, filters, and saved matches in local storage on this device. It
            binds its monitoring traffic to 127.0.0.1 only, and there is no hidden telemetry.
          </p>
        </div>
      </div>
    </section>
  );
}
