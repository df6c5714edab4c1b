import { describe, expect, it } from "vitest";
import type { Config, ExtensionInstance, Group, RuntimeSnapshot, SlotView } from "../data/types";
import { sampleRuntime, sampleSettings } from "../preview/samples";
import {
  exampleTarget,
  healthExample,
  heartbeatExample,
  instanceView,
  maskToken,
  portChangeNotice,
  PORT_UPDATED_NOTICE,
  portEntryNumber,
  shownPort,
  telegramInstances,
} from "./settings";

const NOW = 1_700_000_000_000;
const TOKEN = "0123456789abcdef0123456789abcdef";

const settings = (part: Partial<Config> = {}): Config => ({ ...sampleSettings(0), ...part });
const runtime = (part: Partial<RuntimeSnapshot> = {}): RuntimeSnapshot => ({ ...sampleRuntime(settings(), NOW), ...part });
const instance = (part: Partial<ExtensionInstance>): ExtensionInstance => ({
  instanceId: "ext-1",
  source: "telegram",
  lastSeenAtMs: NOW - 30_000,
  ...part,
});
const group = (part: Partial<Group>): Group => ({ id: "g", name: "G", url: "https://web.telegram.org/k/#@g", createdAt: 0, ...part });
const slot = (part: Partial<SlotView>): SlotView => ({ ...sampleRuntime(settings(), NOW).slots[0], ...part });

describe("pairing card values", () => {
  it.each([
    ["the bound port", { running: true, port: 17874, error: null }, 17874],
    ["the settings' port when the snapshot says 0", { running: false, port: 0, error: "busy" }, 18000],
  ])("shows %s", (_name, apiServer, port) => {
    expect(shownPort(settings({ apiPort: 18000 }), runtime({ apiServer }))).toBe(port);
  });

  it("masks a token to its first and last four characters", () => {
    expect(maskToken(TOKEN)).toBe("0123…cdef");
  });

  it.each<[string, number | null]>([
    ["", null],
    ["   ", null],
    ["abc", null],
    ["0", null],
    ["18000", 18000],
    [" 18001 ", 18001],
    ["80", 80],
    ["70000", 70000],
    ["-5", -5],
    ["1500.5", 1500.5],
  ])("port entry %j sends %j", (entry, sent) => {
    expect(portEntryNumber(entry)).toBe(sent);
  });

  it.each([
    ["a running server", { running: true, port: 17873, error: null }, PORT_UPDATED_NOTICE],
    ["a server that could not bind", { running: false, port: 18000, error: "Port 18000 is already in use." }, "Port 18000 is already in use."],
    ["a stopped server without an error", { running: false, port: 18000, error: null }, "Local API is offline."],
  ])("the port notice after the change reflects %s", (_name, server, notice) => {
    expect(portChangeNotice(server)).toBe(notice);
  });
});

describe("Telegram extension instances", () => {
  it("keeps telegram sources in any letter case, in snapshot order", () => {
    const list = [
      instance({ instanceId: "a", source: "Telegram" }),
      instance({ instanceId: "b", source: "facebook" }),
      instance({ instanceId: "c", source: "TELEGRAM" }),
      instance({ instanceId: "d", source: "telegram-web" }),
    ];
    expect(telegramInstances(runtime({ extensionInstances: list })).map((i) => i.instanceId)).toEqual(["a", "c"]);
  });

  it.each<[string, Partial<ExtensionInstance>, Partial<ReturnType<typeof instanceView>>]>([
    [
      "a full report",
      {
        instanceId: "abcdefghijklmnop",
        browser: "chrome",
        browserLabel: "Chrome",
        kestrillBot: { connected: true, label: "@alerts_bot" },
        relay: { enabled: false },
        deliverySettings: { browserNotificationsEnabled: true },
      },
      {
        title: "Chrome Telegram Monitor",
        line: "CHROME · …ijklmnop · seen 30s ago",
        badgeClass: "browser-badge browser-chrome",
        botState: "Connected as @alerts_bot",
        alertsOn: false,
        notificationsOn: true,
      },
    ],
    [
      "nothing reported",
      { instanceId: "abcdefghijkl" },
      {
        title: "Browser Telegram Monitor",
        label: "Browser",
        line: "BROWSER · abcdefghijkl · seen 30s ago",
        badgeClass: "browser-badge browser-system",
        botState: "Not connected",
        alertsOn: true,
        notificationsOn: false,
      },
    ],
    [
      "the browser without a label, a Telegram account connection, null relay value and snake_case notifications",
      {
        browser: "firefox",
        telegramConnection: { connected: true },
        kestrillBot: { connected: false },
        relay: { enabled: null },
        deliverySettings: { browserNotificationsEnabled: null, browser_notifications_enabled: true },
      },
      { title: "firefox Telegram Monitor", botState: "Connected", alertsOn: true, notificationsOn: true },
    ],
    [
      "a connected bot with an empty label, camelCase notifications winning over snake_case",
      {
        kestrillBot: { connected: true, label: "" },
        deliverySettings: { browserNotificationsEnabled: false, browser_notifications_enabled: true },
      },
      { botState: "Connected", notificationsOn: false },
    ],
  ])("%s", (_name, part, expected) => {
    expect(instanceView(instance(part), NOW)).toMatchObject(expected);
  });
});

describe("example requests", () => {
  it("writes the health example on one line", () => {
    expect(healthExample(17872, TOKEN)).toBe(
      `curl -s http://127.0.0.1:17872/local/v1/health -H "X-Tallowby-Token: ${TOKEN}"`,
    );
  });

  it("writes the heartbeat example on three lines with a compact body in key order", () => {
    const target = { groupUrl: "https://web.telegram.org/k/#@flats", browser: "edge" };
    expect(heartbeatExample(17873, "0123…cdef", target)).toBe(
      [
        "curl -s -X POST http://127.0.0.1:17873/local/v1/window-heartbeat \\",
        '  -H "X-Tallowby-Token: 0123…cdef" -H "Content-Type: application/json" \\',
        `  -d '{"slot":1,"source":"telegram","groupUrl":"https://web.telegram.org/k/#@flats","browser":"edge","status":"alive"}'`,
      ].join("\n"),
    );
  });

  it("keeps a quote in a group address inside the shell's single quotes", () => {
    const text = heartbeatExample(17872, TOKEN, { groupUrl: "https://web.telegram.org/k/#@it's", browser: "chrome" });
    expect(text.split("\n")[2]).toBe(
      `  -d '{"slot":1,"source":"telegram","groupUrl":"https://web.telegram.org/k/#@it'\\''s","browser":"chrome","status":"alive"}'`,
    );
  });

  it.each<[string, Group[], SlotView[], { groupUrl: string; browser: string }]>([
    [
      "the first Telegram group and its browser",
      [group({ id: "fb", url: "https://facebook.com/groups/x", source: "facebook", browser: "edge" }), group({ url: "https://web.telegram.org/k/#@one", browser: "brave" })],
      [],
      { groupUrl: "https://web.telegram.org/k/#@one", browser: "brave" },
    ],
    [
      "a group without a browser: the first Telegram slot's",
      [group({ url: "https://web.telegram.org/k/#@one", browser: null })],
      [slot({ sourceKind: "facebook", browser: "edge" }), slot({ sourceKind: null, browser: "firefox" })],
      { groupUrl: "https://web.telegram.org/k/#@one", browser: "firefox" },
    ],
    ["no group and no slot", [], [], { groupUrl: "https://web.telegram.org/k/#@yourgroup", browser: "chrome" }],
  ])("names %s", (_name, groups, slots, target) => {
    expect(exampleTarget(settings({ groups }), runtime({ slots }))).toEqual(target);
  });
});
