// The frame on the real stack: the built page served by the harness's test
// bridge talks to the real dispatcher and API server. These bind the API's
// fixed ports (CTest: resource lock deskwright_api_ports; by hand: flock
// /tmp/deskwright-ports.lock).
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import type { Config, RuntimeSnapshot } from "../../src/data/types";
import { openBridgedPage } from "../support/bridgePage";
import { launchChromium } from "../support/browser";
import { pollPairing, requestPairing } from "../support/extension";
import { startHarness, type Harness } from "../support/harness";
import { occupyApiPorts } from "../support/ports";

let browser: Browser;
let harness: Harness | undefined;

beforeAll(async () => {
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
  await harness?.stop();
  harness = undefined;
});

async function frameShown(page: Page) {
  await page.locator(".topbar").waitFor({ timeout: 30_000 });
}

describe("frame on the real stack", () => {
  it("loads the real settings and runtime picture through the bridge", async () => {
    harness = await startHarness();
    const answers: Array<{ cmd: string; answer: { ok: boolean; value: unknown } }> = [];
    const { page, errors } = await openBridgedPage(browser, harness.bridge, async (p) => {
      p.on("response", async (res) => {
        if (!res.url().endsWith("/invoke")) return;
        const cmd = (JSON.parse(res.request().postData() ?? "{}") as { cmd: string }).cmd;
        answers.push({ cmd, answer: await res.json() });
      });
    });
    await frameShown(page);

    const config = await harness.invoke<Config>("get_config");
    const runtime = await harness.invoke<RuntimeSnapshot>("get_runtime_status");
    const loaded = (cmd: string) => answers.find((a) => a.cmd === cmd)?.answer;
    expect(loaded("get_config")).toMatchObject({ ok: true, value: { pairingToken: config.pairingToken, apiPort: config.apiPort } });
    expect(loaded("get_runtime_status")).toMatchObject({ ok: true, value: { apiServer: runtime.apiServer } });
    expect(loaded("get_browser_availability")).toMatchObject({ ok: true });
    expect(runtime.apiServer.running).toBe(true);
    expect(await page.locator(".api-chip").textContent()).toBe(`api :${runtime.apiServer.port}`);
    expect(await page.locator(".nav button.on").allTextContents()).toEqual(["Dashboard"]);
    expect(errors).toEqual([]);
  });

  it("shows a failed first load with its error and loads again on Retry", async () => {
    harness = await startHarness();
    let refused = 0;
    const { page } = await openBridgedPage(browser, harness.bridge, async (p) => {
      await p.route("**/invoke", async (route) => {
        const cmd = (JSON.parse(route.request().postData() ?? "{}") as { cmd: string }).cmd;
        if (cmd === "get_config" && refused === 0) {
          refused += 1;
          await route.fulfill({ json: { ok: false, error: "The application is still starting." } });
        } else {
          await route.continue();
        }
      });
    });
    const failure = page.getByRole("alert");
    await failure.waitFor();
    expect(await failure.textContent()).toBe("Could not load the workspace: The application is still starting.");
    expect(await page.locator(".topbar").count()).toBe(0);
    await page.getByRole("button", { name: "Retry" }).click();
    await frameShown(page);
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  it("shows a pairing request made over HTTP, and Allow hands the extension the token", async () => {
    harness = await startHarness();
    const { page } = await openBridgedPage(browser, harness.bridge);
    await frameShown(page);
    const { port } = (await harness.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
    const { pairingToken } = await harness.invoke<Config>("get_config");

    const id = await requestPairing(port, "Chrome helper");
    const banner = page.getByRole("alertdialog", { name: "Connection request" });
    await banner.waitFor();
    expect(await banner.locator("span").first().textContent()).toBe("Chrome helper wants to connect.");
    expect((await pollPairing(port, id)).body).toEqual({ status: "pending" });

    await banner.getByRole("button", { name: "Allow" }).click();
    await banner.waitFor({ state: "detached" });
    expect(await pollPairing(port, id)).toEqual({ status: 200, body: { status: "approved", token: pairingToken } });
  });

  it("turns the chip down when the API server cannot run, and back once it runs", async () => {
    const release = await occupyApiPorts();
    let page: Page;
    try {
      harness = await startHarness();
      // The page's timers run on a clock the test can move (the 15 s refresh below).
      ({ page } = await openBridgedPage(browser, harness.bridge, (p) => p.clock.install()));
      await frameShown(page);
      const chip = page.locator(".api-chip");
      const server = (await harness.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
      expect(server.running).toBe(false);
      expect(server.error).toContain("already in use");
      expect(await chip.getAttribute("class")).toBe("api-chip down");
      expect(await chip.textContent()).toBe("api port busy");
      expect(await chip.getAttribute("title")).toBe(server.error);
    } finally {
      await release();
    }
    // The server runs again; the page hears of it with its next 15 s refresh.
    await harness.invoke("restart_api_server");
    const { port } = (await harness.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
    expect(await page.locator(".api-chip").textContent()).toBe("api port busy");
    await page.clock.runFor(15_000);
    await page.locator(".api-chip:not(.down)").waitFor();
    expect(await page.locator(".api-chip").textContent()).toBe(`api :${port}`);
  });
});
