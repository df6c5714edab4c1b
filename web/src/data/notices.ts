// The notice texts that the data layer's actions set, as pure functions of
// their arguments and results.
import type { AiApplyResult } from "./types";

export function movedToStandbyNotice(prefix: string, names: string[]): string | null {
  return names.length > 0 ? `${prefix} — moved to standby: ${names.join(", ")}.` : null;
}

export function termCommandNotice(kind: string, value: string, target: string | undefined | null): string {
  const scope = target ? "this group" : "all groups";
  switch (kind) {
    case "set_keywords":
      return `Search terms queued — apply to ${scope} within seconds.`;
    case "set_negative_keywords":
      return `Excluded words queued — apply to ${scope} within seconds.`;
    case "stop_monitoring":
      return "Stopping...";
    case "start_monitoring":
      return "Starting...";
    case "focus_window":
      return "Focusing...";
    case "clear_feed":
      return "Feed clear queued — applies to this group within seconds.";
    case "add_keyword":
      return `Term “${value}” queued — applies to ${scope} within seconds.`;
    case "add_negative":
      return `Excluded word “${value}” queued — applies to ${scope} within seconds.`;
    default:
      return "Command queued.";
  }
}

export function extensionCommandNotice(kind: string, value: string): string {
  const on = value === "true";
  switch (kind) {
    case "kestrill_bot_connect":
      return "Kestrill Bot connect queued.";
    case "kestrill_bot_refresh":
      return "Kestrill Bot refresh queued.";
    case "set_browser_notifications":
      return on ? "Browser notifications turning on." : "Browser notifications turning off.";
    case "retry_failed_delivery":
      return "Retrying failed deliveries.";
    case "clear_extension_dashboard":
      return "Extension dashboard clear queued.";
    case "set_relay_enabled":
      return on ? "Telegram alerts turning on." : "Telegram alerts turning off.";
    default:
      return "Extension command queued.";
  }
}

export function applyDraftNotice(result: AiApplyResult): string {
  if (result.success) {
    return `Applied to ${result.savedGroups} ${result.savedGroups === 1 ? "group" : "groups"}.`;
  }
  return `Nothing was applied. Rejected: ${result.rejectedReason || "AI apply was rejected."}`;
}

export function learningSwitchNotice(enabled: boolean): string {
  return enabled
    ? "Local profile memory is ready for future approved actions and corrections."
    : "Local profile memory is paused.";
}

export function clearLearningNotice(removed: boolean): string {
  return removed ? "Local profile memory cleared." : "No local profile memory was stored.";
}
