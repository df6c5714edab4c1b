// The Settings screen in preview mode: the token mask, the example requests,
// the copy buttons and the port field.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPreviewPage } from "../support/previewPage";
import { previewSuite } from "../support/suites";

// The preview settings: port 17872, the sample token, and g1 (chrome) as the first Telegram group.
const TOKEN = "previewpairingtoken0000000000000";
const MASKED = "prev…0000";
const health = (token: string) => `curl -s http://127.0.0.1:17872/local/v1/health -H "X-Tallowby-Token: ${token}"`;
const heartbeat = (token: string) =>
  "curl -s -X POST http://127.0.0.1:17872/local/v1/window-heartbeat \\\n" +
  `  -H "X-Tallowby-Token: ${token}" -H "Content-Type: application/json" \\\n` +
  `  -d '{"slot":1,"source":"telegram","groupUrl":"https://web.telegram.org/k/#@berlin_flats","browser":"chrome","status":"alive"}'`;

const suite = previewSuite();

async function openSettings(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPreviewPage(suite.browser(), suite.site(), (page) =>
    page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.site().url }),
  );
  await opened.page.locator(".nav button", { hasText: "Settings" }).click();
  await opened.page.locator(".settings-stack").waitFor();
  return opened;
}

const card = (page: Page, title: string) => page.locator(".settings-stack > .card", { has: page.locator(`h3:text-is("${title}")`) });
const tokenRow = (page: Page) => page.locator(".kv", { hasText: "Pairing token" });
const curlBlocks = (page: Page) => card(page, "Test the local API").locator(".curl-block");

describe("Settings in preview", () => {
  it("shows the local API, the masked token and both examples masked until revealed", async () => {
    const { page, errors } = await openSettings();
    expect(await page.locator(".kv", { hasText: "Local API" }).locator("code").textContent()).toBe("127.0.0.1:17872 · running");
    expect(await page.locator(".kv", { hasText: "Local API" }).getByRole("button", { name: "Retry" }).count()).toBe(0);
    expect(await tokenRow(page).locator("code").textContent()).toBe(MASKED);
    expect(await curlBlocks(page).allTextContents()).toEqual([health(MASKED), heartbeat(MASKED)]);

    await tokenRow(page).getByRole("button", { name: "Reveal" }).click();
    expect(await tokenRow(page).locator("code").textContent()).toBe(TOKEN);
    expect(await curlBlocks(page).allTextContents()).toEqual([health(TOKEN), heartbeat(TOKEN)]);

    await tokenRow(page).getByRole("button", { name: "Hide" }).click();
    expect(await tokenRow(page).locator("code").textContent()).toBe(MASKED);
    expect(await curlBlocks(page).allTextContents()).toEqual([health(MASKED), heartbeat(MASKED)]);
    expect(errors).toEqual([]);
  });

  it("copies the full token and the examples with it while the screen shows them masked", async () => {
    const { page } = await openSettings();
    const toast = page.locator(".toast");
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    const examples = card(page, "Test the local API");

    for (const [button, text, notice] of [
      [tokenRow(page).getByRole("button", { name: "Copy" }), TOKEN, "Token copied."],
      [examples.getByRole("button", { name: "Copy" }).first(), health(TOKEN), "Health curl copied."],
      [examples.getByRole("button", { name: "Copy" }).last(), heartbeat(TOKEN), "Heartbeat curl copied."],
    ] as const) {
      await button.click();
      await page.locator(".toast", { hasText: notice }).waitFor();
      expect(await clipboard()).toBe(text);
    }
    expect(await tokenRow(page).locator("code").textContent()).toBe(MASKED);

    // A clipboard that refuses gives the failure notice.
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    await tokenRow(page).getByRole("button", { name: "Copy" }).click();
    await page.locator(".toast", { hasText: "Copy failed — select and copy manually." }).waitFor();
    expect(await toast.textContent()).toBe("Copy failed — select and copy manually.");
  });

  it("does nothing for an empty, zero or unreadable port entry, and empties the field after a change", async () => {
    const { page } = await openSettings();
    const row = page.locator(".kv", { hasText: "Change port" });
    const field = row.locator("input");
    expect(await field.getAttribute("placeholder")).toBe("17872");
    for (const typed of ["", "0", "e", "-"]) {
      await field.fill("");
      if (typed) await field.pressSequentially(typed);
      await row.getByRole("button", { name: "Apply" }).click();
      await page.waitForTimeout(150);
      expect(await page.locator(".toast").count()).toBe(0);
    }

    // Preview mode changes no port; the running sample server makes it an update.
    await field.fill("18000");
    await row.getByRole("button", { name: "Apply" }).click();
    await page
      .locator(".toast", { hasText: "Local API port updated. If the requested port is busy, Helper uses a nearby fallback automatically." })
      .waitFor();
    expect(await field.inputValue()).toBe("");
  });

  it("lists the sample extension with its tiles and queues its commands with their notices", async () => {
    const { page } = await openSettings();
    const extension = page.locator(".extension-card");
    expect(await extension.count()).toBe(1);
    expect(await extension.locator("h4").textContent()).toBe("Chrome Telegram Monitor");
    expect(await extension.locator(".extension-card-head .hint").textContent()).toMatch(/^CHROME · …eview-01 · seen \d+s ago$/);
    expect(await extension.locator(".browser-badge").getAttribute("class")).toBe("browser-badge browser-chrome");
    const tile = (name: string) => extension.locator(".extension-control", { has: page.locator(`strong:text-is("${name}")`) });
    expect(await tile("Kestrill Bot").locator("span").textContent()).toBe("Connected as @deskwright_alerts_bot");
    expect(await tile("Telegram alerts").locator("span").textContent()).toBe("On");
    expect(await tile("Browser notifications").locator("span").textContent()).toBe("Off");

    for (const [button, notice] of [
      [tile("Telegram alerts").getByRole("button", { name: "Turn off" }), "Telegram alerts turning off."],
      [tile("Browser notifications").getByRole("button", { name: "Turn on" }), "Browser notifications turning on."],
      [tile("Kestrill Bot").getByRole("button", { name: "Connect" }), "Kestrill Bot connect queued."],
    ] as const) {
      await button.click();
      await page.locator(".toast", { hasText: notice }).waitFor();
    }

    const advanced = extension.locator("details.extension-advanced");
    expect(await advanced.getAttribute("open")).toBeNull();
    await advanced.locator("summary").click();
    await advanced.getByRole("button", { name: "Clear extension dashboard" }).click();
    await page.locator(".toast", { hasText: "Extension dashboard clear queued." }).waitFor();
  });
});
