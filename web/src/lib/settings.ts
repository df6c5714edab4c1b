// What the Settings screen derives from the settings and the runtime picture:
// the port it shows, the masked token, the Telegram extension instances with
// their tile states, and the two example requests against the local API.
import type { ApiServerStatus, Config, ExtensionInstance, RuntimeSnapshot } from "../data/types";
import { relativeTime, TELEGRAM_WEB_HOST, telegramGroups, telegramSlots } from "./display";

export const PORT_UPDATED_NOTICE =
  "Local API port updated. If the requested port is busy, Helper uses a nearby fallback automatically.";

export const PLACEHOLDER_GROUP_URL = `https://${TELEGRAM_WEB_HOST}/k/#@yourgroup`;

// The port the server really bound, else the configured one.
export function shownPort(config: Config, runtime: RuntimeSnapshot): number {
  const bound = runtime.apiServer?.port;
  return bound ? bound : config.apiPort;
}

export function maskToken(token: string): string {
  const chars = Array.from(token);
  return `${chars.slice(0, 4).join("")}…${chars.slice(-4).join("")}`;
}

// The port field's entry as the number to send, or null when Apply should do
// nothing (empty, not a number, zero). Out-of-range numbers are sent as they
// are: the command refuses them with its own words.
export function portEntryNumber(entry: string): number | null {
  const text = entry.trim();
  if (text === "") return null;
  const n = Number(text);
  return Number.isFinite(n) && n !== 0 ? n : null;
}

// After a successful port change and the refresh that followed: the port
// counts as updated only when the server runs; otherwise its error is shown.
export function portChangeNotice(server: ApiServerStatus | undefined): string {
  if (server?.running) return PORT_UPDATED_NOTICE;
  return server?.error || "Local API is offline.";
}

// ---- Telegram extension instances -----------------------------------------

export interface InstanceView {
  id: string;
  title: string;
  label: string;
  line: string;
  badgeClass: string;
  botState: string;
  alertsOn: boolean;
  notificationsOn: boolean;
}

type Fields = Record<string, unknown>;

function fields(value: unknown): Fields {
  return value !== null && typeof value === "object" ? (value as Fields) : {};
}

const given = (value: unknown) => value !== undefined && value !== null;

export function telegramInstances(runtime: RuntimeSnapshot): ExtensionInstance[] {
  return (runtime.extensionInstances ?? []).filter((i) => String(i.source ?? "").toLowerCase() === "telegram");
}

export function shortInstanceId(id: string): string {
  const chars = Array.from(id);
  return chars.length <= 12 ? id : `…${chars.slice(-8).join("")}`;
}

export function instanceView(instance: ExtensionInstance, now: number = Date.now()): InstanceView {
  const label = instance.browserLabel || instance.browser || "Browser";
  const bot = fields(instance.kestrillBot);
  const connected = bot.connected === true || fields(instance.telegramConnection).connected === true;
  const botLabel = typeof bot.label === "string" ? bot.label : "";
  const relay = fields(instance.relay);
  const delivery = fields(instance.deliverySettings);
  const notifications = given(delivery.browserNotificationsEnabled)
    ? delivery.browserNotificationsEnabled
    : delivery.browser_notifications_enabled;
  return {
    id: instance.instanceId,
    title: `${label} Telegram Monitor`,
    label,
    line: `${instance.browser ? instance.browser.toUpperCase() : "BROWSER"} · ${shortInstanceId(instance.instanceId)} · seen ${relativeTime(instance.lastSeenAtMs, now)}`,
    badgeClass: `browser-badge browser-${instance.browser || "system"}`,
    botState: connected ? (botLabel ? `Connected as ${botLabel}` : "Connected") : "Not connected",
    alertsOn: given(relay.enabled) ? relay.enabled === true : true,
    notificationsOn: notifications === true,
  };
}

// ---- example requests ------------------------------------------------------

export interface ExampleTarget {
  groupUrl: string;
  browser: string;
}

// The group the heartbeat example names: the first Telegram group, else a
// placeholder address; its browser, else the first Telegram slot's, else chrome.
export function exampleTarget(config: Config, runtime: RuntimeSnapshot): ExampleTarget {
  const group = telegramGroups(config.groups)[0];
  return {
    groupUrl: group?.url || PLACEHOLDER_GROUP_URL,
    browser: group?.browser || telegramSlots(runtime.slots)[0]?.browser || "chrome",
  };
}

const apiBase = (port: number) => `http://127.0.0.1:${port}/local/v1`;
const tokenHeader = (token: string) => `-H "X-Tallowby-Token: ${token}"`;

export function healthExample(port: number, token: string): string {
  return `curl -s ${apiBase(port)}/health ${tokenHeader(token)}`;
}

// The body sits in single quotes: a quote inside it (from a group address)
// closes and reopens them, so the copied command can never run anything else.
export function heartbeatExample(port: number, token: string, target: ExampleTarget): string {
  const body = JSON.stringify({ slot: 1, source: "telegram", groupUrl: target.groupUrl, browser: target.browser, status: "alive" });
  return [
    `curl -s -X POST ${apiBase(port)}/window-heartbeat \\`,
    `  ${tokenHeader(token)} -H "Content-Type: application/json" \\`,
    `  -d '${body.replaceAll("'", `'\\''`)}'`,
  ].join("\n");
}
