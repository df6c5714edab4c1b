// Filter drafts and group suggestions made locally in preview mode, from the
// goal's own words.
import type { AiGroupSelectionDraft, AiGroupSuggestion, AiSearchDraft, Config } from "../data/types";

const STOP_WORDS = new Set([
  "find", "search", "under", "below", "with", "near", "from", "that", "this", "please", "looking", "want", "need",
]);

export function draftPriceMax(goal: string): string {
  return /(?:under|below|up to|<=|\$)\s*\$?\s*(\d{1,7})/i.exec(goal)?.[1] ?? "";
}

export function draftKeywords(goal: string): string[] {
  const words = goal
    .replace(/[$€£₾₪]/gu, " ")
    .split(/[^A-Za-z0-9\u0590-\u05FF\u0400-\u04FF]+/u)
    .filter((w) => Array.from(w).length > 2 && !/^\d+$/.test(w) && !STOP_WORDS.has(w.toLowerCase()));
  const seen = new Set<string>();
  const keywords: string[] = [];
  for (const piece of words.slice(0, 8).join(", ").split(/[,\n;]/)) {
    const term = piece.trim();
    if (!term || seen.has(term.toLowerCase())) continue;
    seen.add(term.toLowerCase());
    keywords.push(term);
    if (keywords.length === 12) break;
  }
  return keywords.length > 0 ? keywords : ["kettlebell"];
}

export function localDraft(goal: string, providerId: string, groupIds: string[], now: number): AiSearchDraft {
  return {
    id: `draft_${now}`,
    providerId,
    goal,
    title: "Search draft",
    groupIds,
    filterProfile: {
      keywords: draftKeywords(goal),
      negativeKeywords: ["sold", "agency"],
      matchMode: "any",
      priceMin: "",
      priceMax: draftPriceMax(goal),
      lookbackMs: null,
    },
    confidence: "medium",
    explanation: "Preview draft generated locally; real drafts come from your saved provider.",
    warnings: ["Review selected groups and price before applying."],
  };
}

export function localSuggestions(
  settings: Config,
  goal: string,
  providerId: string,
  maxSuggestions: number | null | undefined,
  now: number,
): AiGroupSelectionDraft {
  const words = goal
    .toLowerCase()
    .split(/[^a-z0-9]+/)
    .filter((w) => w.length > 2);
  const names = new Map(settings.groups.map((g) => [g.id, g.name]));
  const scored: AiGroupSuggestion[] = [];
  settings.slots.forEach((slot, i) => {
    if (!slot.groupId) return;
    const name = (names.get(slot.groupId) || "Workspace source").toLowerCase();
    const hits = words.filter((w) => name.includes(w)).length;
    const raw = Math.min(96, 62 + 12 * hits - (slot.standby ? 8 : 0) - i);
    scored.push({
      groupId: slot.groupId,
      score: Math.max(35, raw),
      relevance: raw >= 78 ? "high" : raw >= 58 ? "medium" : "low",
      reason:
        hits > 0
          ? "Name matches the request terms."
          : slot.standby
            ? "Related workspace source, currently on standby."
            : "Available workspace source for review.",
    });
  });
  // Array.prototype.sort is stable: equal scores keep slot order.
  scored.sort((a, b) => b.score - a.score);
  const suggestions = scored.slice(0, Math.max(1, Math.min(maxSuggestions ?? 8, 20)));
  return {
    id: `group_selection_${now}`,
    providerId,
    goal,
    suggestions,
    warnings: suggestions.length === 0 ? ["No valid Workspace sources were suggested."] : [],
    recipeRef: { recipeId: "groupSelection.base", recipeVersion: 1, schemaVersion: 1, validationVersion: 1, source: "builtin" },
  };
}
