// The Dashboard's system-load card on the real stack: it asks the real
// sampler every 5 s, only while the Dashboard is shown. Binds the API's fixed
// ports (CTest: resource lock deskwright_api_ports; by hand: flock
// /tmp/deskwright-ports.lock).
import { describe, expect, it } from "vitest";
import { openBridgedPage } from "../support/bridgePage";
import { stackSuite } from "../support/suites";

const suite = stackSuite();

describe("Dashboard on the real stack", () => {
  it("polls the system load every 5 s while shown, and afresh when shown again", async () => {
    const harness = await suite.start();
    let asked = 0;
    const { page, errors } = await openBridgedPage(suite.browser(), harness.bridge, async (p) => {
      // The page's timers run on a clock the test moves.
      await p.clock.install();
      p.on("request", (req) => {
        if (req.url().endsWith("/invoke") && JSON.parse(req.postData() ?? "{}").cmd === "get_system_load") asked += 1;
      });
    });
    await page.locator(".topbar").waitFor({ timeout: 30_000 });
    await expect.poll(() => asked).toBe(1);
    await page.clock.runFor(5_000);
    await expect.poll(() => asked).toBe(2);

    // The sampler answers once it has a sample; until then the card waits.
    for (let i = 0; i < 6 && (await page.locator(".system-card .load-meter").count()) === 0; i++) {
      await page.waitForTimeout(1_000);
      await page.clock.runFor(5_000);
    }
    expect(await page.locator(".system-card .load-meter").count()).toBe(3);
    expect(await page.locator(".system-card .system-pressure").textContent()).toMatch(/^(Light|Busy|Heavy)$/);
    // A poll the last step set off may still be on its way to the count.
    await page.waitForTimeout(300);
    const shown = asked;

    await page.locator(".nav button", { hasText: "Workspace" }).click();
    await page.clock.runFor(20_000);
    await page.waitForTimeout(300);
    expect(asked).toBe(shown);

    // Shown again, the card starts over at "Waiting" until the first answer.
    let answer: () => void = () => {};
    const held = new Promise<void>((resolve) => (answer = resolve));
    await page.route("**/invoke", async (route) => {
      if (JSON.parse(route.request().postData() ?? "{}").cmd === "get_system_load") await held;
      await route.continue();
    });
    await page.locator(".nav button", { hasText: "Dashboard" }).click();
    await expect.poll(() => asked).toBe(shown + 1);
    expect(await page.locator(".system-card .system-pressure").textContent()).toBe("Waiting");
    expect(await page.locator(".system-card .hint").textContent()).toBe(
      "Waiting for the local helper to report CPU and memory load.",
    );
    answer();
    await page.locator(".system-card .load-meter").first().waitFor();
    expect(errors).toEqual([]);
  });
});
