// AI local profiles in preview mode: a reduced copy of the real rules.
import type { AiLocalProfile, AiProfileState, Config } from "../data/types";
import { randomHex } from "./text";

export const DEFAULT_PROFILE_ID = "profile_default";
const CUSTOM_ID = /^profile_[0-9a-f]{32}$/;
const PROFILE_LIMIT = 100;

// Keeps the default profile first and only well-formed custom profiles, once each.
export function normaliseProfiles(settings: Config, now: number): void {
  const stored = settings.aiLocalProfiles;
  const old = stored.find((p) => p.id === DEFAULT_PROFILE_ID);
  const createdAt = old?.createdAt ?? now;
  const defaults: AiLocalProfile = {
    id: DEFAULT_PROFILE_ID,
    name: old?.name?.trim() || "Default",
    kind: "default",
    createdAt,
    updatedAt: old?.updatedAt ?? old?.createdAt ?? now,
  };
  const seen = new Set<string>();
  const customs = stored.filter((p) => {
    if (!CUSTOM_ID.test(p.id) || seen.has(p.id)) return false;
    seen.add(p.id);
    return true;
  });
  settings.aiLocalProfiles = [defaults, ...customs];
}

const archived = (p: AiLocalProfile) => p.archivedAt !== null && p.archivedAt !== undefined;
const byId = (a: AiLocalProfile, b: AiLocalProfile) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

export function profileState(settings: Config, now: number): AiProfileState {
  normaliseProfiles(settings, now);
  const profiles = settings.aiLocalProfiles
    .filter((p) => !archived(p))
    .sort((a, b) => {
      const da = a.id === DEFAULT_PROFILE_ID ? 0 : 1;
      const db = b.id === DEFAULT_PROFILE_ID ? 0 : 1;
      return da - db || b.updatedAt - a.updatedAt || byId(a, b);
    });
  const archivedProfiles = settings.aiLocalProfiles
    .filter(archived)
    .sort((a, b) => (b.archivedAt ?? 0) - (a.archivedAt ?? 0) || byId(a, b));
  if (!profiles.some((p) => p.id === settings.activeAiProfileId)) settings.activeAiProfileId = DEFAULT_PROFILE_ID;
  return structuredClone({ profiles, archivedProfiles, activeProfileId: settings.activeAiProfileId });
}

const NAME_MARKERS = ["http://", "https://", "t.me/", "telegram.me/", "joinchat", "access_token", "api_key", "apikey", "secret=", "bearer "];
// The prefix of one provider's secret keys, at the start of a word ("risk-free" is a fine name).
const KEY_PREFIX = /(^|[^a-z0-9])sk-/;

// The profile name as stored, or the refusal.
export function profileName(raw: unknown): string {
  const name = String(raw ?? "")
    .replace(/\s+/gu, " ")
    .trim();
  if (name.length === 0 || Array.from(name).length > 60) throw new Error("Profile name must be 1-60 characters.");
  const lower = name.toLowerCase();
  if (lower.startsWith("www.") || NAME_MARKERS.some((m) => lower.includes(m)) || KEY_PREFIX.test(lower)) {
    throw new Error("Profile name cannot include links, invite codes, tokens, or secrets.");
  }
  return name;
}

function nameTaken(settings: Config, name: string, except?: string): boolean {
  const lower = name.toLowerCase();
  return settings.aiLocalProfiles.some((p) => !archived(p) && p.id !== except && p.name.toLowerCase() === lower);
}

export function createProfile(settings: Config, rawName: unknown, now: number): AiProfileState {
  normaliseProfiles(settings, now);
  if (settings.aiLocalProfiles.length >= PROFILE_LIMIT) throw new Error("Local profile limit reached.");
  const name = profileName(rawName);
  if (nameTaken(settings, name)) throw new Error("A profile with this name already exists.");
  let id: string;
  do id = `profile_${randomHex(32)}`;
  while (settings.aiLocalProfiles.some((p) => p.id === id));
  settings.aiLocalProfiles.push({ id, name, kind: "custom", createdAt: now, updatedAt: now });
  return profileState(settings, now);
}

export function renameProfile(settings: Config, rawId: unknown, rawName: unknown, now: number): AiProfileState {
  normaliseProfiles(settings, now);
  const name = profileName(rawName);
  const id = String(rawId ?? "").trim();
  const profile = settings.aiLocalProfiles.find((p) => p.id === id);
  if (!profile) throw new Error("AI profile not found.");
  if (!archived(profile) && nameTaken(settings, name, id)) throw new Error("A profile with this name already exists.");
  profile.name = name;
  profile.updatedAt = now;
  return profileState(settings, now);
}

export function availableProfile(settings: Config, id: string): AiLocalProfile | undefined {
  return settings.aiLocalProfiles.find((p) => p.id === id && !archived(p));
}

export function selectProfile(settings: Config, rawId: unknown, now: number): AiProfileState {
  normaliseProfiles(settings, now);
  const id = String(rawId ?? "").trim();
  if (!availableProfile(settings, id)) throw new Error("AI profile is not available.");
  settings.activeAiProfileId = id;
  return profileState(settings, now);
}

export function deleteProfile(settings: Config, rawId: unknown, now: number): AiProfileState {
  normaliseProfiles(settings, now);
  const id = String(rawId ?? "").trim();
  if (id === DEFAULT_PROFILE_ID) throw new Error("Default profile cannot be deleted.");
  const before = settings.aiLocalProfiles.length;
  settings.aiLocalProfiles = settings.aiLocalProfiles.filter((p) => p.id !== id);
  if (settings.aiLocalProfiles.length === before) throw new Error("AI profile not found.");
  if (settings.activeAiProfileId === id) settings.activeAiProfileId = DEFAULT_PROFILE_ID;
  return profileState(settings, now);
}
