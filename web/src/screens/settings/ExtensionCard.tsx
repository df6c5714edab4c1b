import { useHelper } from "../../data/HelperProvider";
import { errorText } from "../../data/shell";
import type { ExtensionInstance } from "../../data/types";
import { instanceView } from "../../lib/settings";

// One Telegram extension instance: its bot, alerts and notification tiles and
// the troubleshooting actions. A toggle shows its new state only once the
// extension has carried it out and reported again.
export function ExtensionCard({ instance }: { instance: ExtensionInstance }) {
  const { queueExtensionCommand, setNotice } = useHelper();
  const view = instanceView(instance);
  const send = (kind: string, value = "") =>
    queueExtensionCommand(view.id, kind, value).catch((err) => setNotice(errorText(err)));
  const toggle = (on: boolean) => (on ? "false" : "true");

  return (
    <div className="extension-card">
      <div className="extension-card-head">
        <div>
          <h4>{view.title}</h4>
          <p className="hint">{view.line}</p>
        </div>
        <span className={view.badgeClass}>{view.label}</span>
      </div>
      <div className="extension-control-grid">
        <div className="extension-control">
          <div>
            <strong>Kestrill Bot</strong>
            <span>{view.botState}</span>
          </div>
          <div className="extension-actions">
            <button type="button" className="btn btn-signal btn-sm" onClick={() => send("kestrill_bot_connect")}>
              Connect
            </button>
            <button type="button" className="btn btn-ghost btn-sm" onClick={() => send("kestrill_bot_refresh")}>
              Refresh
            </button>
          </div>
        </div>
        <SwitchTile name="Telegram alerts" on={view.alertsOn} onToggle={() => send("set_relay_enabled", toggle(view.alertsOn))} />
        <SwitchTile
          name="Browser notifications"
          on={view.notificationsOn}
          onToggle={() => send("set_browser_notifications", toggle(view.notificationsOn))}
        />
      </div>
      <details className="extension-advanced">
        <summary>Advanced and troubleshooting</summary>
        <div className="extension-advanced-grid">
          <button type="button" className="btn btn-ghost btn-sm" onClick={() => send("retry_failed_delivery")}>
            Retry failed delivery
          </button>
          <button type="button" className="btn btn-danger btn-sm" onClick={() => send("clear_extension_dashboard")}>
            Clear extension dashboard
          </button>
        </div>
      </details>
    </div>
  );
}

// A tile for one of the extension's own on/off features; its state changes
// only when the extension reports again.
function SwitchTile({ name, on, onToggle }: { name: string; on: boolean; onToggle: () => void }) {
  return (
    <div className="extension-control">
      <div>
        <strong>{name}</strong>
        <span>{on ? "On" : "Off"}</span>
      </div>
      <div className="extension-actions">
        <button type="button" className="btn btn-ghost btn-sm" onClick={onToggle}>
          {on ? "Turn off" : "Turn on"}
        </button>
      </div>
    </div>
  );
}
