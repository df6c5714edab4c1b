// Debian's Chromium driven by playwright-core: headless, no sandbox (tests run
// as root), a fresh profile per launch, nothing fetched from the network.
import { chromium, type Browser, type Page } from "playwright-core";
import { chromiumPath, required } from "./env";

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: required(chromiumPath, "Chromium"),
    headless: true,
    chromiumSandbox: false,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A page in a fresh context at the window's opening size. Page errors fail
// the test that reads `errors`.
export async function newPage(browser: Browser): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (err) => errors.push(String(err)));
  return { page, errors };
}
