import { describe, expect, it } from "vitest";
import type { AiLocalProfile, AiProviderConfig, Config, RecentMatch, SlotControl, SlotView } from "../data/types";
import {
  aiOnTitle,
  commandInFlight,
  controlLine,
  durationText,
  feedBits,
  feedItemKey,
  filterSummary,
  focusState,
  metricFlag,
  metricTime,
  monitorLine,
  profileChoices,
  reviewReadiness,
  selectedProfile,
} from "./slotCard";

const NOW = 1_700_000_000_000;
const S = 1000;
const MIN = 60 * S;
const H = 60 * MIN;

describe("the duration text", () => {
  it.each<[number, string]>([
    [-5 * S, "1s"],
    [400, "1s"],
    [59_999, "59s"],
    [60 * S, "1m"],
    [59 * MIN + 59 * S, "59m"],
    [H, "1h"],
    [90 * MIN, "1h 30m"],
    [23 * H + 59 * MIN, "23h 59m"],
    [24 * H, "1d"],
    [25 * H, "1d 1h"],
    [49 * H + 30 * MIN, "2d 1h"],
  ])("%d ms reads %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

describe("the metric readers", () => {
  it.each<[unknown, number | null]>([
    [true, null],
    [NOW, NOW],
    [0, null],
    [-1, null],
    [Number.POSITIVE_INFINITY, null],
    ["1700000000", NOW],
    [" 1700000000000 ", NOW],
    ["2024-05-01T10:00:00Z", Date.parse("2024-05-01T10:00:00Z")],
    ["", null],
    ["later", null],
    // Number texts of 0 or less are no times, and never dates ("0" would read as the year 2000).
    ["0", null],
    [" -5 ", null],
    [{}, null],
  ])("the time %j", (value, time) => {
    expect(metricTime(value)).toBe(time);
  });

  it.each<[unknown, boolean]>([
    [true, true],
    [false, false],
    [1, true],
    [0, false],
    [" YES ", true],
    ["1", true],
    ["True", true],
    ["no", false],
    [null, false],
  ])("the flag %j", (value, flag) => {
    expect(metricFlag(value)).toBe(flag);
  });
});

describe("the monitoring line", () => {
  it.each<[string, Record<string, unknown> | null, string, string | null]>([
    ["no metrics", null, "Monitoring —", null],
    ["started 90 minutes ago", { monitoringStartedAtMs: NOW - 90 * MIN }, "Monitoring 1h 30m", null],
    ["started 25 hours ago, in seconds text", { monitoringStartedAt: String((NOW - 25 * H) / 1000) }, "Monitoring 1d 1h", null],
    ["started 0.4 s ago", { monitoringStartedAtMs: NOW - 400 }, "Monitoring 1s", null],
    ["the camelCase key first", { monitoringStartedAtMs: NOW - MIN, monitoringStartedAt: NOW - H }, "Monitoring 1m", null],
    ["a null camelCase key gives way", { monitoringStartedAtMs: null, monitoringStartedAt: NOW - H }, "Monitoring 1h", null],
    ["a start reported as the text 0 is no start", { monitoringStartedAt: "0" }, "Monitoring —", null],
    ["a recharge that ended", { safetyBufferRechargeUntilMs: NOW - MIN, monitoringStartedAtMs: NOW - 2 * MIN }, "Monitoring 2m", null],
    [
      "flag yes without an end",
      { safety_buffer_recharge_active: "yes" },
      "Recharging",
      "Reloading resumes when the safety buffer is ready.",
    ],
    [
      "flag with a percent",
      { safetyBufferRechargeActive: true, safetyBufferPercent: 41.6 },
      "Recharging",
      "Safety buffer 42%. Reloading resumes when the safety buffer is ready.",
    ],
    [
      "an end ahead with reloads",
      { safetyBufferRechargeUntilMs: NOW + 5 * MIN, reloadCount: 3.7, safety_buffer_percent: 80 },
      "Recharging 5m · 3 reloads",
      "Safety buffer 80%. Ready in 5m. Reloading resumes when the safety buffer is ready.",
    ],
    [
      "one reload, end in snake_case",
      { safety_buffer_recharge_until_ms: NOW + 30 * S, reload_count: 1 },
      "Recharging 30s · 1 reload",
      "Ready in 30s. Reloading resumes when the safety buffer is ready.",
    ],
    [
      "unreadable reloads and percent count as absent",
      { safetyBufferRechargeActive: 1, reloadCount: -2, safetyBufferPercent: "high" },
      "Recharging",
      "Reloading resumes when the safety buffer is ready.",
    ],
  ])("%s", (_name, metrics, text, title) => {
    expect(monitorLine(metrics, NOW)).toEqual({ text, title });
  });
});

const slotView = (extra: Partial<SlotView>): SlotView =>
  ({ slot: 1, groupId: "g1", browser: "chrome", status: "active", lastOpenedAt: null, control: null, ...extra }) as SlotView;
const control = (kind: string, state: SlotControl["state"], message: string | null = null): SlotControl => ({
  kind,
  state,
  label: "Start monitoring",
  message,
  commandId: "c1",
  updatedAtMs: NOW,
});

describe("commands and window actions", () => {
  it.each<[SlotControl["state"], boolean]>([
    ["queued", true],
    ["sent", true],
    ["accepted", true],
    ["acked", false],
    ["failed", false],
    ["expired", false],
  ])("a command %s is in flight: %j", (state, inFlight) => {
    expect(commandInFlight(control("clear_feed", state), "clear_feed")).toBe(inFlight);
    expect(commandInFlight(control("clear_feed", state), "start_monitoring")).toBe(false);
  });

  it.each<[SlotControl | null, ReturnType<typeof controlLine>]>([
    [null, null],
    [control("focus_window", "queued"), null],
    [control("start_monitoring", "sent"), { text: "Start monitoring", className: "slot-control busy" }],
    [control("start_monitoring", "failed", "No tab"), { text: "Start monitoring - No tab", className: "slot-control bad" }],
    [control("start_monitoring", "expired"), { text: "Start monitoring", className: "slot-control bad" }],
    [control("start_monitoring", "acked", "Done"), { text: "Start monitoring - Done", className: "slot-control" }],
  ])("the command line of %j", (c, line) => {
    expect(controlLine(c)).toEqual(line);
  });

  it.each<[string, Partial<SlotView>, boolean, string]>([
    ["active in Chrome", {}, true, "Brings this group's browser window to the front when the matching tab is open."],
    ["opened once in Firefox", { browser: "firefox", status: "opened", lastOpenedAt: NOW }, true, "Brings this group's browser window to the front when the matching tab is open."],
    ["opened but never launched", { status: "opened", lastOpenedAt: null }, false, "Open this group first, then Focus can bring its window forward."],
    ["never opened", { status: "never_opened" }, false, "Open this group first, then Focus can bring its window forward."],
    ["while focusing", { control: control("focus_window", "queued") }, false, "Open this group first, then Focus can bring its window forward."],
    ["the system browser", { browser: "system" }, false, "Focus for this browser is not available yet. Use Open instead."],
  ])("focus %s", (_name, extra, enabled, title) => {
    expect(focusState(slotView(extra))).toEqual({ enabled, title });
  });
});

describe("AI review choices", () => {
  const profile = (id: string, name: string, updatedAt: number, archivedAt: number | null = null): AiLocalProfile => ({
    id,
    name,
    kind: "custom",
    createdAt: 0,
    updatedAt,
    archivedAt,
  });

  it("puts the default first, then the newest, then by name; archived ones are left out", () => {
    const choices = profileChoices([
      profile("p1", "Cars", 5),
      profile("p2", "Bikes", 5),
      profile("p3", "", 9),
      profile("profile_default", "", 1),
      profile("p4", "Old", 20, 30),
    ]);
    expect(choices).toEqual([
      { id: "profile_default", label: "Default" },
      { id: "p3", label: "p3" },
      { id: "p2", label: "Bikes" },
      { id: "p1", label: "Cars" },
    ]);
    expect(profileChoices([profile("p4", "Old", 20, 30)])).toEqual([{ id: "profile_default", label: "Default" }]);
  });

  it.each<[string | null, string]>([
    ["p1", "p1"],
    ["gone", "profile_default"],
    [null, "profile_default"],
  ])("the stored profile %j selects %s", (profileId, selected) => {
    const choices = [
      { id: "profile_default", label: "Default" },
      { id: "p1", label: "Cars" },
    ];
    expect(selectedProfile(profileId === null ? null : { enabled: true, profileId, sortMode: null }, choices)).toBe(selected);
  });

  const provider = (id: string, enabled: boolean) => ({ id, enabled }) as AiProviderConfig;
  const config = (intentText: string, providerId: string | null, providers: AiProviderConfig[]) =>
    ({
      aiProviders: providers,
      aiCandidateReviewProfiles: {
        p1: { intentText, providerId, updatedAtMs: null, strictness: null, reviewPresetId: null },
      },
    }) as unknown as Config;

  it.each<[string, Config, string, string]>([
    ["ready with any enabled provider", config(" flats ", null, [provider("a", false), provider("b", true)]), "p1", "AI Review on"],
    ["ready with the named provider", config("flats", " a ", [provider("a", true)]), "p1", "AI Review on"],
    ["no enabled provider", config("flats", null, [provider("a", false)]), "p1", "Add an enabled AI provider first."],
    ["the named provider is off", config("flats", "a", [provider("a", false), provider("b", true)]), "p1", "Enable the selected Candidate Review provider first."],
    ["the named provider is gone", config("flats", "x", [provider("a", true)]), "p1", "The selected Candidate Review provider is unavailable."],
    ["no intent", config("   ", null, [provider("a", true)]), "p1", "Save a Candidate Review intent in AI Assistance first."],
    ["a profile without an entry", config("flats", null, [provider("a", true)]), "p2", "Save a Candidate Review intent in AI Assistance first."],
  ])("%s", (_name, cfg, profileId, title) => {
    expect(aiOnTitle(reviewReadiness(cfg, profileId))).toBe(title);
  });
});

describe("feed items and the filter summary", () => {
  it("lists the facts that are present", () => {
    const at = new Date(2024, 4, 1, 14, 5, 9);
    expect(
      feedBits({ mode: "live", id: 48213, sender: "lena", time: at.getTime(), media: true }, "studio"),
    ).toBe(`keyword studio | mode live | id 48213 | sender lena | time ${at.toLocaleTimeString()} | media`);
    // The extension may send null for any of these.
    expect(feedBits({ mode: "", id: null, sender: null, time: "" } as unknown as RecentMatch, "match")).toBe("keyword match");
    expect(feedBits({ time: "not a time" }, "rent")).toBe("keyword rent");
  });

  it.each<[Record<string, unknown>, string]>([
    [{ id: "7", link: "l", at: "a" }, "7-2"],
    [{ id: 0 }, "0-2"],
    [{ link: "https://t.me/x/1", at: "a" }, "https://t.me/x/1-2"],
    [{ at: "2024-05-01" }, "2024-05-01-2"],
    [{}, "match-2"],
  ])("the item key of %j", (match, key) => {
    expect(feedItemKey(match, 2)).toBe(key);
  });

  it.each<[string[], string[], string]>([
    [["rent"], [], "1 search term|No excluded|History None"],
    [["rent", " ", "studio"], ["agency", "sold"], "2 search terms|2 excluded|History None"],
    [[], [""], "No search terms|No excluded|History None"],
  ])("summarises %j and %j", (keywords, negativeKeywords, text) => {
    expect(filterSummary({ keywords, negativeKeywords }, "None").join("|")).toBe(text);
  });
});
