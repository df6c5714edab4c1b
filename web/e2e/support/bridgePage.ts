// Opens the built page as the desktop window would show it: served by the
// harness's test bridge, with window.__DESKWRIGHT__ (bridge-init.js) defined
// before any script of the page runs, so the real page talks to the real
// dispatcher and hears its events.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { newPage } from "./browser";
import { latestEventSeq, type Bridge } from "./harness";

const initScript = readFileSync(resolve(import.meta.dirname, "bridge-init.js"), "utf8");

// `prepare` runs before the page loads (to route or watch its requests).
export async function openBridgedPage(
  browser: Browser,
  bridge: Bridge,
  prepare?: (page: Page) => Promise<void>,
): Promise<{ page: Page; errors: string[] }> {
  const opened = await newPage(browser);
  const args = { url: bridge.url, token: bridge.token, after: await latestEventSeq(bridge) };
  await opened.page.addInitScript({ content: `${initScript}\ninstallDeskwrightBridge(${JSON.stringify(args)});` });
  await prepare?.(opened.page);
  await opened.page.goto(`${bridge.url}/`);
  return opened;
}
