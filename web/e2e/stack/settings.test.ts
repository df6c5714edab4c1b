// The Settings screen on the real stack: the token against the real API, a
// copied example request run with curl, and the port field with a server
// that can and cannot bind. These bind the API's fixed ports (CTest: resource
// lock deskwright_api_ports; by hand: flock /tmp/deskwright-ports.lock).
import { execFile } from "node:child_process";
import { chmod, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { promisify } from "node:util";
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { Config, RuntimeSnapshot } from "../../src/data/types";
import { openBridgedPage } from "../support/bridgePage";
import { apiRequest } from "../support/extension";
import type { Harness } from "../support/harness";
import { API_PORTS, occupyPorts } from "../support/ports";
import { stackSuite } from "../support/suites";

const run = promisify(execFile);

const suite = stackSuite();

async function openSettings(h: Harness): Promise<Page> {
  const { page } = await openBridgedPage(suite.browser(), h.bridge, (p) =>
    p.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: h.bridge.url }),
  );
  await page.locator(".nav button", { hasText: "Settings" }).click({ timeout: 30_000 });
  await page.locator(".settings-stack").waitFor();
  return page;
}

const health = (port: number, token: string) => apiRequest(port, "GET", "/local/v1/health", undefined, { "X-Tallowby-Token": token });
const tokenRow = (page: Page) => page.locator(".kv", { hasText: "Pairing token" });
const apiRow = (page: Page) => page.locator(".kv", { hasText: "Local API" });
const noticeShown = (page: Page, text: string) => page.locator(".toast", { hasText: text }).waitFor();

describe("Settings on the real stack", () => {
  it("regenerates the token: the old one is refused by the API, the new one shown and accepted", async () => {
    const harness = await suite.start();
    const page = await openSettings(harness);
    const { port } = (await harness.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
    const old = (await harness.invoke<Config>("get_config")).pairingToken;
    await tokenRow(page).getByRole("button", { name: "Reveal" }).click();
    expect(await tokenRow(page).locator("code").textContent()).toBe(old);
    expect((await health(port, old)).status).toBe(200);

    await tokenRow(page).getByRole("button", { name: "Regenerate" }).click();
    await noticeShown(page, "New pairing token generated — old token is now rejected.");
    const renewed = (await harness.invoke<Config>("get_config")).pairingToken;
    expect(renewed).toMatch(/^[0-9a-f]{32}$/);
    expect(renewed).not.toBe(old);
    expect(await tokenRow(page).locator("code").textContent()).toBe(renewed);
    expect((await health(port, old)).status).toBe(401);
    expect((await health(port, renewed)).status).toBe(200);
  });

  it("copies a heartbeat example that, run with curl, turns slot 1 active", async () => {
    // A group names its browser only when it is installed: a stand-in Firefox on the harness's PATH.
    const fakeBin = await mkdtemp(join(tmpdir(), "deskwright-fake-firefox-"));
    await writeFile(join(fakeBin, "firefox"), "#!/bin/sh\nexit 0\n");
    await chmod(join(fakeBin, "firefox"), 0o755);
    const harness = await suite.start({ env: { ...process.env, PATH: `${fakeBin}${delimiter}${process.env.PATH ?? ""}` } });
    await harness
      .invoke("save_group", { name: "Berlin Flats", url: "https://web.telegram.org/k/#@berlin_flats", browser: "firefox" })
      .finally(() => rm(fakeBin, { recursive: true, force: true }));
    const page = await openSettings(harness);
    const before = await harness.invoke<RuntimeSnapshot>("get_runtime_status");
    expect(before.slots[0]).toMatchObject({ slot: 1, status: "never_opened" });

    const examples = page.locator(".card", { has: page.locator('h3:text-is("Test the local API")') });
    await examples.getByRole("button", { name: "Copy" }).last().click();
    await noticeShown(page, "Heartbeat curl copied.");
    const command = await page.evaluate(() => navigator.clipboard.readText());
    const { pairingToken } = await harness.invoke<Config>("get_config");
    expect(command).toContain(`"X-Tallowby-Token: ${pairingToken}"`);
    expect(command).toContain('"groupUrl":"https://web.telegram.org/k/#@berlin_flats","browser":"firefox"');

    const { stdout } = await run("bash", ["-c", command], { timeout: 30_000 });
    expect(JSON.parse(stdout)).toMatchObject({ ok: true });
    const after = await harness.invoke<RuntimeSnapshot>("get_runtime_status");
    expect(after.slots[0]).toMatchObject({ slot: 1, status: "active" });
  });

  it("says a port was updated only when the server runs after the change, else shows its error", async () => {
    // Every port the server may try is taken: it starts without a port.
    const asked = 18000;
    const release = await occupyPorts([...API_PORTS, asked]);
    let page: Page;
    let harness: Harness;
    try {
      harness = await suite.start();
      page = await openSettings(harness);
      const server = (await harness.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
      expect(server.running).toBe(false);
      expect(await apiRow(page).locator("code").textContent()).toBe("127.0.0.1:17872 · offline");
      expect(await page.locator(".api-error").textContent()).toBe(server.error);

      const portRow = page.locator(".kv", { hasText: "Change port" });
      await portRow.locator("input").fill("80");
      await portRow.getByRole("button", { name: "Apply" }).click();
      await noticeShown(page, "Pick a port of 1024 or higher.");
      expect(await portRow.locator("input").inputValue()).toBe("80");

      await portRow.locator("input").fill(String(asked));
      await portRow.getByRole("button", { name: "Apply" }).click();
      await apiRow(page).locator("code", { hasText: `127.0.0.1:${asked} · offline` }).waitFor();
      const failed = (await harness.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
      expect(failed).toMatchObject({ running: false, port: asked });
      expect(failed.error).toContain("already in use");
      await noticeShown(page, failed.error!);
      expect(await page.locator(".toast").textContent()).toBe(failed.error);
    } finally {
      await release();
    }

    // The ports are free again: Retry starts the server on the configured port.
    await apiRow(page).getByRole("button", { name: "Retry" }).click();
    await apiRow(page).locator("code", { hasText: "127.0.0.1:17872 · running" }).waitFor();
    expect(await apiRow(page).getByRole("button", { name: "Retry" }).count()).toBe(0);
    expect(await page.locator(".api-error").count()).toBe(0);

    // The default port comes first while it is free: the row shows the port really bound.
    const portRow = page.locator(".kv", { hasText: "Change port" });
    await portRow.locator("input").fill(String(asked));
    await portRow.getByRole("button", { name: "Apply" }).click();
    await noticeShown(page, "Local API port updated. If the requested port is busy, Helper uses a nearby fallback automatically.");
    expect(await portRow.locator("input").inputValue()).toBe("");
    expect(await apiRow(page).locator("code").textContent()).toBe("127.0.0.1:17872 · running");
    expect((await harness.invoke<Config>("get_config")).apiPort).toBe(17872);
  });
});
