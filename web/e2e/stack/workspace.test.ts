// The Workspace screen, its slot cards and the Dashboard on the real stack:
// the page talks to the real dispatcher through the harness's test bridge,
// and the extension's side is plain HTTP to the real API server. These bind
// the API's fixed ports (CTest: resource lock deskwright_api_ports; by hand:
// flock /tmp/deskwright-ports.lock).
import { chmod, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { delimiter, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { Config, RuntimeSnapshot, SaveResult } from "../../src/data/types";
import { openBridgedPage } from "../support/bridgePage";
import { apiRequest, postReport } from "../support/extension";
import type { Harness } from "../support/harness";
import { stackSuite } from "../support/suites";

const GROUP_URL = "https://web.telegram.org/k/#@stack_flats";
const TARGET = "#@stack_flats";

const suite = stackSuite();

// Groups need an installed browser: the harness finds a stand-in Chrome on
// its PATH (nothing here opens a window).
let fakeBin = "";
const originalPath = process.env.PATH;
beforeAll(async () => {
  fakeBin = await mkdtemp(join(tmpdir(), "deskwright-fake-chrome-"));
  await writeFile(join(fakeBin, "google-chrome"), "#!/bin/sh\nexit 0\n");
  await chmod(join(fakeBin, "google-chrome"), 0o755);
  process.env.PATH = `${fakeBin}${delimiter}${originalPath ?? ""}`;
});
afterAll(async () => {
  process.env.PATH = originalPath;
  await rm(fakeBin, { recursive: true, force: true });
});

async function openTab(page: Page, tab: string) {
  await page.locator(".topbar").waitFor({ timeout: 30_000 });
  await page.locator(".nav button", { hasText: tab }).click();
}

// A harness with one Telegram group in Chrome, and what the extension needs to talk to it.
async function withGroup(): Promise<{ h: Harness; port: number; token: string }> {
  const h = await suite.start();
  const saved = await h.invoke<SaveResult>("save_group", { name: "Stack Flats", url: GROUP_URL, browser: "chrome" });
  const { port } = (await h.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
  return { h, port, token: saved.config.pairingToken };
}

describe("Workspace on the real stack", () => {
  it("adds a group through the editor and writes it to the settings file", async () => {
    const harness = await suite.start();
    const { page, errors } = await openBridgedPage(suite.browser(), harness.bridge);
    await openTab(page, "Workspace");
    await page.getByText("No groups yet").waitFor();
    await page.getByRole("button", { name: "+ Add Telegram group" }).click();

    // The command's own refusal shows inside the editor, which keeps the values.
    const refusal = await harness
      .invoke("save_group", { name: "Elsewhere", url: "https://example.org/group", browser: "chrome" })
      .then(() => null, (err: unknown) => String(err));
    expect(refusal).not.toBeNull();
    await page.getByLabel("Display name").fill("Elsewhere");
    await page.getByLabel("Group URL").fill("https://example.org/group");
    await page.getByRole("button", { name: "Add group" }).click();
    await page.locator(".group-editor-card .form-error").waitFor();
    expect(await page.locator(".group-editor-card .form-error").textContent()).toBe(refusal);
    expect(await page.getByLabel("Group URL").inputValue()).toBe("https://example.org/group");

    await page.getByLabel("Display name").fill("Stack Flats");
    await page.getByLabel("Group URL").fill(GROUP_URL);
    await page.getByRole("button", { name: "Add group" }).click();
    await page.locator(".toast", { hasText: "Group added." }).waitFor();
    await page.locator(".slot-card").waitFor();
    expect(await page.locator(".group-editor-card").count()).toBe(0);

    const file = JSON.parse(await readFile(join(harness.configDir, "config.json"), "utf8")) as Config;
    expect(file.groups).toHaveLength(1);
    expect(file.groups[0]).toMatchObject({ name: "Stack Flats", url: GROUP_URL, browser: "chrome" });
    expect(file.slots).toEqual([{ slot: 1, groupId: file.groups[0].id, standby: false }]);
    const slotCard = page.locator(".slot-card");
    expect(await slotCard.getAttribute("data-slot-group-id")).toBe(file.groups[0].id);
    expect(await slotCard.locator(".slot-name").textContent()).toBe("Stack Flats");
    expect(await slotCard.locator(".pill").textContent()).toBe("No signal");
    expect(errors).toEqual([]);
  });

  it("turns a card active and fills its feed from a heartbeat and a source-status report", async () => {
    const { h, port, token } = await withGroup();
    const { page, errors } = await openBridgedPage(suite.browser(), h.bridge);
    await openTab(page, "Workspace");
    const slotCard = page.locator(".slot-card");
    expect(await slotCard.locator(".pill").textContent()).toBe("No signal");

    const beat = await postReport(port, "/local/v1/window-heartbeat", token, {
      source: "telegram",
      groupUrl: GROUP_URL,
      groupName: "Stack Flats",
      status: "active",
    });
    expect(beat).toMatchObject({ status: 200, body: { ok: true, matchedSlot: 1 } });
    await slotCard.locator(".pill-active").waitFor();

    const now = Date.now();
    const report = await postReport(port, "/local/v1/source-status", token, {
      source: "telegram",
      groupUrl: GROUP_URL,
      groupName: "Stack Flats",
      status: "active",
      keywords: ["studio", "New York"],
      negativeKeywords: ["agency"],
      metrics: { matchCount: 2, monitoringStartedAtMs: now - 90 * 60_000 },
      recentMatches: [
        { id: "m1", text: "Sublet in new-york!", at: new Date(now - 5 * 60_000).toISOString(), link: "https://t.me/stack_flats/12" },
        { id: "m2", keyword: " Studio ", text: "<b>Studio</b> by the lake", at: new Date(now - 60_000).toISOString() },
      ],
    });
    expect(report).toMatchObject({ status: 200, body: { ok: true, matchedSlot: 1 } });

    await slotCard.locator(".feed-item").nth(1).waitFor();
    expect(await slotCard.locator(".feed-head-row > span").textContent()).toBe("Recent Matches (2)");
    expect(await slotCard.locator(".feed-title > span:first-child").allTextContents()).toEqual([
      "studio | 1m ago",
      "new york | 5m ago",
    ]);
    // Post texts are shown as text, never as markup.
    expect(await slotCard.locator(".feed-text").allTextContents()).toEqual(["<b>Studio</b> by the lake", "Sublet in new-york!"]);
    expect(await slotCard.locator(".feed-text b").count()).toBe(0);
    expect(await slotCard.locator(".filter-summary > span").allTextContents()).toEqual([
      "2 search terms",
      "1 excluded",
      "History None",
    ]);
    expect(await slotCard.locator(".slot-meta").textContent()).toBe("Monitoring 1h 30m");
    expect(await slotCard.getByRole("button", { name: "Stop monitoring" }).count()).toBe(1);

    // The Dashboard counts the same picture.
    await page.locator(".nav button", { hasText: "Dashboard" }).click();
    expect(await page.locator(".grid-4 .num").allTextContents()).toEqual(["1/1", "2", "1"]);
    expect(await page.locator(".last-match-card .meta").textContent()).toBe("1m · Studio · Stack Flats");
    expect(errors).toEqual([]);
  });

  it("queues Start monitoring, which the extension picks up over the long poll", async () => {
    const { h, port, token } = await withGroup();
    const { page } = await openBridgedPage(suite.browser(), h.bridge);
    await openTab(page, "Workspace");
    const start = page.locator(".slot-card").getByRole("button", { name: "Start monitoring" });
    await start.waitFor();

    // The extension is already waiting when the user presses the button.
    const poll = apiRequest(port, "GET", "/local/v1/commands?source=telegram&browser=chrome&waitMs=20000", undefined, {
      "X-Tallowby-Token": token,
    });
    await start.click();
    await page.locator(".toast", { hasText: "Starting..." }).waitFor();
    const answer = await poll;
    expect(answer.status).toBe(200);
    const commands = (answer.body as { commands: Array<Record<string, unknown>> }).commands;
    expect(commands).toHaveLength(1);
    expect(commands[0]).toMatchObject({ type: "start_monitoring", value: "", target: TARGET });

    // While it is carried out the button waits; the result puts it back.
    const busy = page.locator(".slot-card .slot-monitor-action button", { hasText: "Starting..." });
    await busy.waitFor();
    expect(await busy.isDisabled()).toBe(true);
    const result = await postReport(port, "/local/v1/command-results", token, {
      source: "telegram",
      browser: "chrome",
      id: commands[0].id,
      status: "started",
      target: TARGET,
    });
    expect(result).toMatchObject({ status: 200, body: { matched: true } });
    await page.locator(".slot-card .slot-control", { hasText: "Started" }).waitFor();
    expect(await start.isDisabled()).toBe(false);
  });

  it("brings a Chrome group's window forward through its extension, from Focus and from Open", async () => {
    const { h, port, token } = await withGroup();
    const { page, errors } = await openBridgedPage(suite.browser(), h.bridge);
    await openTab(page, "Workspace");
    const slotCard = page.locator(".slot-card");
    await postReport(port, "/local/v1/window-heartbeat", token, { source: "telegram", groupUrl: GROUP_URL, status: "active" });
    await slotCard.locator(".pill-active").waitFor();
    const focus = slotCard.getByRole("button", { name: "Focus" });
    const claim = async () => {
      const answer = await apiRequest(port, "GET", "/local/v1/commands?source=telegram&browser=chrome&waitMs=5000", undefined, {
        "X-Tallowby-Token": token,
      });
      return (answer.body as { commands: Array<{ id: string; type: string; value: string; target: string }> }).commands;
    };

    for (const button of ["Focus", "Open"]) {
      await expect.poll(() => focus.isDisabled()).toBe(false);
      await slotCard.getByRole("button", { name: button, exact: true }).click();
      // Focus waits while the extension has the request; nothing failed.
      await expect.poll(() => focus.isDisabled()).toBe(true);
      expect(await page.locator(".toast", { hasText: "failed" }).count()).toBe(0);
      const commands = await claim();
      expect(commands).toHaveLength(1);
      expect(commands[0]).toMatchObject({ type: "focus_window", value: "", target: TARGET });
      const result = await postReport(port, "/local/v1/command-results", token, {
        source: "telegram",
        browser: "chrome",
        id: commands[0].id,
        status: "focused",
        target: TARGET,
      });
      expect(result).toMatchObject({ status: 200, body: { matched: true } });
    }
    await expect.poll(() => focus.isDisabled()).toBe(false);
    // Neither press started a window.
    expect((await h.invoke<RuntimeSnapshot>("get_runtime_status")).slots[0].lastOpenedAt).toBeNull();
    expect(errors).toEqual([]);
  });

  it("queues a saved filter that the extension picks up, and the card follows it", async () => {
    const { h, port, token } = await withGroup();
    const { page } = await openBridgedPage(suite.browser(), h.bridge);
    await openTab(page, "Workspace");
    const slotCard = page.locator(".slot-card");
    // The first report gives the card its filter.
    await postReport(port, "/local/v1/source-status", token, {
      source: "telegram",
      groupUrl: GROUP_URL,
      status: "active",
      keywords: ["studio"],
      recentMatches: [],
    });
    await slotCard.getByRole("button", { name: "Edit filters" }).click();
    const terms = slotCard.getByRole("textbox", { name: "Search terms" });
    await expect.poll(() => terms.inputValue()).toBe("studio");

    await terms.fill("rent; sublet");
    await slotCard.getByRole("spinbutton").nth(1).fill("1500");
    await terms.press("Enter");
    await page.locator(".toast", { hasText: "Command queued." }).waitFor();

    const answer = await apiRequest(port, "GET", "/local/v1/commands?source=telegram&browser=chrome&waitMs=5000", undefined, {
      "X-Tallowby-Token": token,
    });
    const commands = (answer.body as { commands: Array<{ type: string; value: string; target: string }> }).commands;
    expect(commands).toHaveLength(1);
    expect(commands[0].type).toBe("set_filter_profile");
    expect(commands[0].target).toBe(TARGET);
    expect(JSON.parse(commands[0].value)).toEqual({
      keywords: "rent; sublet",
      negativeKeywords: "",
      matchMode: "any",
      priceMin: "",
      priceMax: "1500",
      lookbackMs: 0,
    });
    // The card shows the queued filter at once, so the saved one is confirmed
    // and the form follows the report again.
    await slotCard.locator(".filter-summary > span", { hasText: "2 search terms" }).waitFor();
    expect(await terms.inputValue()).toBe("rent, sublet");

    // What the user types while the next save is on its way stays in the form.
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const isQueue = (body: string | null) => JSON.parse(body ?? "{}").cmd === "queue_term_command";
    await page.route("**/invoke", async (route) => {
      if (isQueue(route.request().postData())) await held;
      await route.continue();
    });
    const queued = page.waitForResponse((res) => res.url().endsWith("/invoke") && isQueue(res.request().postData()));
    await terms.fill("loft");
    await terms.press("Enter");
    await terms.fill("loft, attic");
    release();
    await queued;
    await page.waitForTimeout(300);
    expect(await terms.inputValue()).toBe("loft, attic");
  });
});
