// AI providers in preview mode: saved and removed in the preview settings.
import type { AiProviderConfig, AiProviderHealth, Config, SaveAiProviderInput } from "../data/types";
import { randomBase36, trimmed } from "./text";

// When no enabled provider is the default, the first enabled one becomes it.
function repairDefault(list: AiProviderConfig[]): void {
  if (list.some((p) => p.enabled && p.isDefault)) return;
  const first = list.find((p) => p.enabled);
  if (!first) return;
  for (const p of list) p.isDefault = p === first;
}

export function saveProvider(settings: Config, input: Partial<SaveAiProviderInput>, now: number): AiProviderConfig[] {
  const list = settings.aiProviders;
  const id = trimmed(input.id) || `ai_${randomBase36(8)}`;
  const replaced = list.find((p) => p.id === id);
  const kind = input.kind ?? "openAi";
  const record: AiProviderConfig = {
    id,
    kind,
    label: trimmed(input.label),
    model: trimmed(input.model),
    baseUrl: kind === "openAiCompatible" ? trimmed(input.baseUrl) || null : null,
    enabled: Boolean(input.enabled),
    isDefault: Boolean(input.isDefault) || list.length === 0,
    hasSecret: trimmed(input.apiKey) !== "" || Boolean(replaced?.hasSecret),
    createdAt: replaced?.createdAt ?? now,
    updatedAt: now,
  };
  if (record.isDefault) for (const p of list) p.isDefault = false;
  const at = list.findIndex((p) => p.id === id);
  if (at >= 0) list[at] = record;
  else list.push(record);
  repairDefault(list);
  return structuredClone(list);
}

export function deleteProvider(settings: Config, id: unknown): AiProviderConfig[] {
  settings.aiProviders = settings.aiProviders.filter((p) => p.id !== id);
  repairDefault(settings.aiProviders);
  return structuredClone(settings.aiProviders);
}

export function testProvider(settings: Config, providerId: unknown): AiProviderHealth {
  const found = settings.aiProviders.find((p) => p.id === providerId);
  return {
    providerId: String(providerId ?? ""),
    ok: Boolean(found),
    latencyMs: 32,
    selectedModel: found?.model || "unknown",
    structuredOutput: found?.kind !== "anthropic",
    error: found ? null : "Provider not found.",
  };
}

// The provider a job runs with: the one asked for, else the enabled default,
// else the first enabled one.
export function jobProvider(settings: Config, asked: unknown): string | null {
  const given = trimmed(asked);
  if (given) return given;
  const enabled = settings.aiProviders.filter((p) => p.enabled);
  return (enabled.find((p) => p.isDefault) ?? enabled[0])?.id ?? null;
}
