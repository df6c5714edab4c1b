// The hooks a browser test file needs: one Chromium for the file, every
// page's context closed after each test, and for preview files the built
// page served as plain files, for full-stack files the harness of each test
// stopped after it.
import { afterAll, afterEach, beforeAll } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium } from "./browser";
import { startHarness, type Harness, type HarnessOptions } from "./harness";
import { serveBuiltPage, type StaticSite } from "./staticServer";

function browserSuite(): () => Browser {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterEach(async () => {
    for (const context of browser.contexts()) await context.close();
  });
  afterAll(async () => {
    await browser?.close();
  });
  return () => browser;
}

export function previewSuite(): { browser: () => Browser; site: () => StaticSite } {
  let site: StaticSite;
  beforeAll(async () => {
    site = await serveBuiltPage();
  });
  afterAll(async () => {
    await site?.close();
  });
  return { browser: browserSuite(), site: () => site };
}

// `start` runs a harness that ends with the test (the latest one, when a test starts several).
export function stackSuite(): { browser: () => Browser; start: (options?: HarnessOptions) => Promise<Harness> } {
  let running: Harness | undefined;
  afterEach(async () => {
    await running?.stop();
    running = undefined;
  });
  // After hooks run last-registered first: the pages close before their harness ends.
  const browser = browserSuite();
  return {
    browser,
    start: async (options?: HarnessOptions) => {
      running = await startHarness(options);
      return running;
    },
  };
}
