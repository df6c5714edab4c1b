// The sample data of preview mode: settings, the runtime picture built from
// them, the browser list and a system-load sample.
import type {
  BrowserInfo,
  Config,
  ExtensionInstance,
  Group,
  RecentMatch,
  RuntimeSnapshot,
  SlotStatus,
  SlotView,
  SourceDetail,
  SystemLoadSnapshot,
} from "../data/types";

const DAY_MS = 86_400_000;
const GIB = 1024 ** 3;
const MIB = 1024 ** 2;

const SAMPLE_GROUPS: Array<Pick<Group, "name" | "url">> = [
  { name: "Berlin Flats & Rooms", url: "https://web.telegram.org/k/#@berlin_flats" },
  { name: "Tel Aviv Apartments", url: "https://web.telegram.org/k/#@telaviv_apartments" },
  { name: "Lisbon Rentals", url: "https://web.telegram.org/k/#@lisbon_rentals" },
  { name: "Warsaw Used Cars", url: "https://web.telegram.org/k/#@warsaw_cars" },
  { name: "Tbilisi Marketplace", url: "https://web.telegram.org/k/#@tbilisi_market" },
  { name: "Haifa Rooms", url: "https://web.telegram.org/k/#@haifa_rooms" },
  { name: "Munich Car Market", url: "https://web.telegram.org/k/#@munich_cars" },
  { name: "Riga Flea Market", url: "https://web.telegram.org/k/#@riga_flea" },
];

const SAMPLE_BROWSERS = ["chrome", "edge", "firefox"] as const;

export function sampleSettings(loadedAt: number): Config {
  const groups: Group[] = SAMPLE_GROUPS.map((g, i) => ({
    id: `g${i + 1}`,
    name: g.name,
    url: g.url,
    ...(i < 7 ? { source: "telegram" } : {}),
    browser: SAMPLE_BROWSERS[i % 3],
    createdAt: 0,
  }));
  return {
    version: 1,
    theme: "night",
    browser: "firefox",
    activeLimitOverride: null,
    apiPort: 17872,
    pairingToken: "previewpairingtoken0000000000000",
    tokenCreatedAt: loadedAt - DAY_MS,
    groups,
    slots: groups.map((g, i) => ({ slot: i + 1, groupId: g.id, standby: i >= 6 })),
    aiProviders: [],
    aiDesiredProfiles: {},
    aiApplyHistory: [],
    aiAssistantJobModes: { groupSelection: "manual", filterDrafting: "manual", candidateReview: "manual" },
    aiLearning: { enabled: false },
    aiLocalProfiles: [
      { id: "profile_default", name: "Default", kind: "default", createdAt: loadedAt - DAY_MS, updatedAt: loadedAt - DAY_MS },
    ],
    activeAiProfileId: "profile_default",
    aiCandidateReviewProfiles: {
      profile_default: { intentText: "", updatedAtMs: null, providerId: null, strictness: null, reviewPresetId: null },
    },
    aiCandidateReviewSlots: {},
  };
}

export function sampleBrowsers(): BrowserInfo[] {
  const names: Array<[BrowserInfo["browser"], string]> = [
    ["system", "System default"],
    ["chrome", "Chrome"],
    ["firefox", "Firefox"],
    ["edge", "Edge"],
    ["brave", "Brave"],
  ];
  return names.map(([browser, name]) => ({
    browser,
    name,
    installed: browser !== "edge",
    newWindowGuaranteed: browser !== "system",
    defaultLimit: 6,
  }));
}

export function sampleSystemLoad(now: number): SystemLoadSnapshot {
  const total = 32 * GIB;
  const used = Math.round(13.7 * GIB);
  return {
    cpuPercent: 18.4,
    loadPercent: Math.round((used / total) * 100),
    memoryUsedBytes: used,
    memoryTotalBytes: total,
    memoryAppBytes: Math.round(9.4 * GIB),
    memoryWiredBytes: Math.round(3.1 * GIB),
    memoryCompressedBytes: Math.round(1.2 * GIB),
    memoryReclaimableBytes: Math.round(8.6 * GIB),
    memoryFreeBytes: Math.round(3.7 * GIB),
    memoryStatusLevel: 1,
    swapUsedBytes: 280 * MIB,
    swapTotalBytes: 4 * GIB,
    helperMemoryBytes: 52 * MIB,
    topCpuConsumers: [
      { label: "Chrome", cpuPercent: 42.5, processCount: 23 },
      { label: "Firefox", cpuPercent: 18.2, processCount: 9 },
      { label: "Node/dev servers", cpuPercent: 7.4, processCount: 3 },
    ],
    topMemoryConsumers: [
      { label: "Chrome", memoryBytes: Math.round(4.2 * GIB), processCount: 23 },
      { label: "Firefox", memoryBytes: Math.round(2.1 * GIB), processCount: 9 },
      { label: "Edge", memoryBytes: Math.round(1.3 * GIB), processCount: 6 },
    ],
    pressure: "low",
    generatedAt: now,
  };
}

export function monitorTargetOf(url: string): string | null {
  const at = url.indexOf("#");
  return at < 0 ? null : url.slice(at).toLowerCase();
}

const FIXED_STATUS: Record<string, SlotStatus> = {
  g1: "active",
  g2: "active",
  g3: "opened",
  g4: "opened",
  g5: "opened",
  g6: "never_opened",
};
const OTHER_STATUS: SlotStatus[] = ["active", "opened", "opened", "never_opened"];

function statusFor(groupId: string): SlotStatus {
  const fixed = FIXED_STATUS[groupId];
  if (fixed) return fixed;
  let sum = 0;
  for (const ch of groupId) sum += ch.codePointAt(0) ?? 0;
  return OTHER_STATUS[sum % 4];
}

const DETAIL: Record<SlotStatus, string> = {
  active: "Monitoring active.",
  opened: "Window opened — monitoring not confirmed until the extension reports in.",
  standby: "On standby — not counted against the window limit.",
  never_opened: "Not opened yet. Use Open to launch its window.",
};

// The posts of an active sample slot: age, keyword, text, message id, owner link, media.
const SAMPLE_POSTS: Array<[number, string, string, number, string | null, boolean]> = [
  [95_000, "studio", "Bright studio near the park, 1,150 €/month from the 1st. Balcony, furnished.", 48213, "https://t.me/lena_rents", true],
  [14 * 60_000, "2 rooms", "2 rooms in a quiet courtyard, 1,480 € warm, no agency fee.", 48197, "https://t.me/tomasz_k", false],
  [41 * 60_000, "balcony", "Sunny flat with a big balcony, pets ok, 1,320 €.", 48170, null, true],
  [2 * 3_600_000, "furnished", "Furnished room for 6 months, 690 € all in.", 48122, "https://t.me/mira_home", false],
];

export const SAMPLE_POST_COUNT = SAMPLE_POSTS.length;

function activeSource(target: string | null, now: number): SourceDetail {
  const channel = target?.startsWith("#@") ? target.slice(2) : "preview";
  const recentMatches: RecentMatch[] = SAMPLE_POSTS.map(([age, keyword, text, messageId, ownerLink, media], i) => {
    const at = new Date(now - age).toISOString();
    return {
      id: String(messageId),
      messageId,
      senderId: 7_712_000 + i,
      keyword,
      text,
      link: `https://t.me/${channel}/${messageId}`,
      ...(ownerLink ? { ownerLink } : {}),
      at,
      time: at,
      hasMedia: media,
      mode: "live",
    };
  });
  return {
    keywords: ["studio", "2 rooms", "balcony", "pets ok", "furnished"],
    negativeKeywords: ["agency", "sold", "commission"],
    matchMode: "any",
    priceMin: "",
    priceMax: "1500",
    lookbackMs: 0,
    kestrillBot: { connected: true, label: "@deskwright_alerts_bot" },
    metrics: { matchCount: 4, lastMatchAt: recentMatches[0].at },
    diagnostics: null,
    recentMatches,
  };
}

function quietSource(): SourceDetail {
  return {
    keywords: ["car", "diesel", "automatic"],
    negativeKeywords: [],
    matchMode: "any",
    priceMin: "",
    priceMax: "",
    lookbackMs: 0,
    kestrillBot: { connected: false },
    metrics: { matchCount: 0 },
    diagnostics: null,
    recentMatches: [],
  };
}

function sampleInstance(now: number): ExtensionInstance {
  return {
    instanceId: "ext-chrome-preview-01",
    source: "telegram",
    browser: "chrome",
    browserLabel: "Chrome",
    browserUserAgent: "Mozilla/5.0 (X11; Linux x86_64) Chrome/126.0 Safari/537.36",
    lastSeenAtMs: now - 10_000,
    kestrillBot: { connected: true, label: "@deskwright_alerts_bot" },
    telegramConnection: { connected: true },
    deliverySettings: { browserNotificationsEnabled: false },
    relay: { enabled: true },
  };
}

export function sampleRuntime(settings: Config, now: number): RuntimeSnapshot {
  const groups = new Map(settings.groups.map((g) => [g.id, g]));
  const slots: SlotView[] = [];
  settings.slots.forEach((assign, position) => {
    const group = assign.groupId ? groups.get(assign.groupId) : undefined;
    if (!group) return;
    const status: SlotStatus = assign.standby ? "standby" : statusFor(group.id);
    const target = monitorTargetOf(group.url);
    const opened = status === "active" || status === "opened";
    let source: SourceDetail | null = null;
    if (status === "active") source = activeSource(target, now);
    else if (position === 1 && status === "opened") source = quietSource();
    slots.push({
      slot: assign.slot,
      groupId: group.id,
      name: group.name,
      url: group.url,
      sourceKind: group.source || "telegram",
      monitorTarget: target,
      browser: group.browser ?? settings.browser,
      status,
      detail: DETAIL[status],
      standby: assign.standby,
      lastOpenedAt: opened ? now - (position + 1) * 65_000 : null,
      lastHeartbeatAt: status === "active" ? now - 12_000 : null,
      source,
      control: null,
    });
  });
  return {
    slots,
    untracked: [],
    extensionInstances: [sampleInstance(now)],
    apiServer: { running: true, port: settings.apiPort, error: null },
    pendingPairing: null,
    effectiveLimit: settings.activeLimitOverride ?? 18,
    activeCount: settings.slots.filter((s) => !s.standby).length,
    generatedAt: now,
  };
}
