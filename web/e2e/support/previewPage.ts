// Opens the built page in preview mode (served as plain files, no bridge) and
// waits for the frame.
import type { Browser, Page } from "playwright-core";
import { newPage } from "./browser";
import type { StaticSite } from "./staticServer";

// `prepare` runs before the page loads (to install the clock or route requests).
export async function openPreviewPage(
  browser: Browser,
  site: StaticSite,
  prepare?: (page: Page) => Promise<void>,
): Promise<{ page: Page; errors: string[] }> {
  const opened = await newPage(browser);
  await prepare?.(opened.page);
  await opened.page.goto(site.url);
  await opened.page.locator(".topbar").waitFor();
  return opened;
}
