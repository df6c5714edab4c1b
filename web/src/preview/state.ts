// What preview mode keeps in memory for the life of the page.
import type { CandidateReviewIntentRecord, Config } from "../data/types";
import { sampleSettings } from "./samples";

export interface PreviewState {
  settings: Config;
  // Newest first, at most 20.
  intents: CandidateReviewIntentRecord[];
  deleted: Set<string>;
  learning: { eventCount: number; lastUpdatedAt: string | null };
}

export function createPreviewState(loadedAt: number = Date.now()): PreviewState {
  return {
    settings: sampleSettings(loadedAt),
    intents: [],
    deleted: new Set(),
    learning: { eventCount: 0, lastUpdatedAt: null },
  };
}

export function copy<T>(value: T): T {
  return structuredClone(value);
}
