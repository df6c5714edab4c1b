// The Reports screen on the real stack: posts reported by the extension over
// HTTP land in the history store, the page lists, filters and deletes them
// through the real dispatcher, and the exports are written by the desktop
// command into the Downloads folder of the harness's HOME. Binds the API's
// fixed ports (CTest: resource lock deskwright_api_ports; by hand: flock
// /tmp/deskwright-ports.lock).
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { Config, ReportMatchesResult, RuntimeSnapshot } from "../../src/data/types";
import { openBridgedPage } from "../support/bridgePage";
import { postReport } from "../support/extension";
import type { Harness } from "../support/harness";
import { stackSuite } from "../support/suites";

// Registered before the suite's hooks, so it runs after them (after hooks run
// last-registered first): the test's HOME goes once its harness has ended.
let home: string | undefined;
afterEach(async () => {
  if (home) await rm(home, { recursive: true, force: true });
  home = undefined;
});

const suite = stackSuite();

type Post = [id: string, keyword: string, text: string];

function statusReport(handle: string, name: string, posts: Post[]) {
  return {
    groupUrl: `https://web.telegram.org/k/#@${handle}`,
    groupName: name,
    source: "telegram",
    status: "monitoring",
    browser: "firefox",
    extensionInstanceId: "reports-browser-test",
    keywords: [...new Set(posts.map((p) => p[1]))],
    recentMatches: posts.map(([id, keyword, text]) => ({ id, keyword, text, link: `https://t.me/${handle}/${id}` })),
  };
}

const RENTALS: Post[] = [
  ["101", "studio", "Studio by the canal, 900 €."],
  ["102", "studio", "Small studio, furnished, 780 €."],
  ["103", "loft", "Loft with a terrace, 1,400 €."],
];
const BIKES: Post[] = [
  ["201", "bike", "Road bike, 56 cm."],
  ["202", "bike", "City bike with basket."],
];

async function until<T>(read: () => Promise<T>, done: (value: T) => boolean, what: string): Promise<T> {
  const deadline = Date.now() + 15_000;
  for (;;) {
    const value = await read().catch(() => undefined);
    if (value !== undefined && done(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

const savedCount = (h: Harness) =>
  h.invoke<ReportMatchesResult>("query_report_matches", { input: {} }).then((answer) => answer.summary.all);

const localDateKey = (d = new Date()) =>
  `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;

function storedKeywords(configDir: string): string[] {
  const out = execFileSync(
    "sqlite3",
    ["-readonly", join(configDir, "source-history.sqlite"), "SELECT matched_keyword FROM source_history_items ORDER BY 1"],
    { encoding: "utf8" },
  );
  return out.split("\n").filter(Boolean);
}

async function toastText(page: Page, pattern: RegExp): Promise<string> {
  const toast = page.locator(".toast", { hasText: pattern });
  await toast.waitFor();
  return (await toast.textContent())!;
}

// A harness whose HOME is a fresh folder with a Downloads folder in it, its
// history store open, and the extension's way in.
async function startStack() {
  home = await mkdtemp(join(tmpdir(), "deskwright-home-"));
  await mkdir(join(home, "Downloads"));
  const h = await suite.start({
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
    },
  });
  const { pairingToken } = await h.invoke<Config>("get_config");
  const { port } = (await h.invoke<RuntimeSnapshot>("get_runtime_status")).apiServer;
  await until(() => savedCount(h), (n) => n === 0, "the history store to open");
  const report = async (body: unknown) =>
    expect((await postReport(port, "/local/v1/source-status", pairingToken, body)).status).toBe(200);
  return { h, home, report };
}

const shown = (page: Page, text: string) => page.locator(".saved-history-head .note", { hasText: new RegExp(`^${text}$`) }).waitFor();

describe("Reports on the real stack", () => {
  it("lists ingested posts, filters and deletes them, and saves the exports into Downloads", async () => {
    const { h, home, report } = await startStack();
    await report(statusReport("stack_rentals", "Stack rentals", RENTALS));
    await report(statusReport("stack_bikes", "Stack bikes", BIKES));
    await until(() => savedCount(h), (n) => n === 5, "five saved posts");

    const { page, errors } = await openBridgedPage(suite.browser(), h.bridge);
    await page.locator(".nav button", { hasText: "Reports" }).click();
    await page.getByRole("tab", { name: "Saved candidates" }).click();
    await shown(page, "5 shown");

    // A new post reported while the list is open appears without a reload.
    await report(statusReport("stack_bikes", "Stack bikes", [...BIKES, ["203", "bike", "Kids bike, 20 inch."]]));
    await shown(page, "6 shown");
    expect(await page.locator(".saved-history-filters button").allTextContents()).toEqual([
      "All 6",
      "Reviewed 0",
      "Strong 0",
      "Maybe 0",
      "Strong + maybe 0",
      "Weak 0",
      "Reject 0",
      "Unreviewed 6",
      "Failed 0",
    ]);
    const firstRow = page.locator(".saved-match-row").first();
    expect(await firstRow.locator(".saved-ai-badge").textContent()).toBe("Unreviewed");
    expect(await firstRow.getByRole("button", { name: "Open message" }).getAttribute("title")).toBe("Open this Telegram message.");

    // Filters narrow the list: AI verdict, card, exact keyword.
    const filter = (label: string) => page.locator(".saved-history-filters button", { hasText: new RegExp(`^${label} \\d+$`) }).click();
    await filter("Strong");
    await page.locator(".empty-report", { hasText: "No saved matches" }).waitFor();
    await shown(page, "0 shown");
    await filter("Unreviewed");
    await shown(page, "6 shown");
    await page.getByLabel("Card").selectOption({ label: "Stack bikes" });
    await shown(page, "3 shown");
    expect(await page.locator(".saved-match-title strong").allTextContents()).toEqual(["bike", "bike", "bike"]);
    await page.getByLabel("Card").selectOption({ label: "All" });
    await page.getByPlaceholder("Exact keyword").fill("studio");
    await shown(page, "2 shown");
    expect(await page.locator(".saved-match-meta").allTextContents()).toEqual(["TelegramStack rentals", "TelegramStack rentals"]);

    // Deleting the two selected rows removes them from the database.
    for (const box of await page.getByRole("checkbox", { name: "Select saved match studio" }).all()) await box.check();
    await page.locator(".saved-history-actions", { hasText: "2 selected" }).waitFor();
    await page.getByRole("button", { name: "Delete selected" }).click();
    const confirm = page.locator(".saved-history-delete-confirm");
    expect(await confirm.getAttribute("role")).toBe("alert");
    expect(await confirm.locator("p").textContent()).toBe("Delete selected matches from local history? This cannot be undone.");
    await confirm.getByRole("button", { name: "Delete 2" }).click();
    expect(await toastText(page, /^Deleted/)).toBe("Deleted 2 saved matches.");
    await shown(page, "0 shown");
    expect(storedKeywords(h.configDir)).toEqual(["bike", "bike", "bike", "loft"]);
    await page.getByPlaceholder("Exact keyword").fill("");
    await shown(page, "4 shown");

    // The exports go through the desktop command into HOME/Downloads.
    await page.getByRole("tab", { name: "Overview" }).click();
    await page.locator(".proof-tile", { hasText: "4matches in report" }).waitFor();
    const downloads = join(home, "Downloads");
    const csvName = `tallowby-1d-report-${localDateKey()}.csv`;
    await page.getByRole("button", { name: "Download CSV" }).click();
    expect(await toastText(page, /^Saved export/)).toBe(`Saved export: ${join(downloads, csvName)}`);
    expect((await readFile(join(downloads, csvName))).toString("utf8")).toBe(
      "\ufeffdate,platform,group,keyword,matches\r\n" +
        `${localDateKey()},telegram,Stack bikes,bike,3\r\n` +
        `${localDateKey()},telegram,Stack rentals,loft,1\r\n`,
    );
    // The same name again is saved under a numbered variant, and the notice says so.
    await page.getByRole("button", { name: "Download CSV" }).click();
    expect(await toastText(page, /-1\.csv$/)).toBe(`Saved export: ${join(downloads, csvName.replace(".csv", "-1.csv"))}`);

    await page.getByRole("button", { name: "Download PDF" }).click();
    const pdfPath = join(downloads, `tallowby-1d-report-${localDateKey()}.pdf`);
    expect(await toastText(page, /\.pdf$/)).toBe(`Saved export: ${pdfPath}`);
    expect(execFileSync("pdfinfo", [pdfPath], { encoding: "utf8" })).toMatch(/^Pages:\s+1$/m);
    expect(errors).toEqual([]);
  });

  it("shows a failed overview and a deletion that removed nothing as alerts, keeping the selection", async () => {
    const { h, report } = await startStack();
    await report(statusReport("stack_bikes", "Stack bikes", BIKES));
    await until(() => savedCount(h), (n) => n === 2, "two saved posts");

    const { page } = await openBridgedPage(suite.browser(), h.bridge, async (p) => {
      await p.route("**/invoke", async (route) => {
        const { cmd, args } = JSON.parse(route.request().postData() ?? "{}") as { cmd: string; args: { input?: { limit?: number } } };
        if (cmd === "query_report_matches" && args.input?.limit === 500) {
          await route.fulfill({ json: { ok: false, error: "Source history is not ready." } });
        } else if (cmd === "delete_report_matches") {
          await route.fulfill({ json: { ok: true, value: { deletedCount: 0 } } });
        } else {
          await route.continue();
        }
      });
    });
    await page.locator(".nav button", { hasText: "Reports" }).click();
    const overviewAlert = page.getByRole("alert");
    await overviewAlert.waitFor();
    expect(await overviewAlert.textContent()).toBe("Report overview could not load from saved history.");
    expect(await page.locator(".proof-tile strong").allTextContents()).toEqual(["0", "0", "0", "—"]);

    await page.getByRole("tab", { name: "Saved candidates" }).click();
    await shown(page, "2 shown");
    await page.getByRole("button", { name: "Select visible" }).click();
    await page.getByRole("button", { name: "Delete selected" }).click();
    await page.getByRole("button", { name: "Delete 2" }).click();
    const failure = "Saved matches could not be deleted: No selected matches were deleted. Refresh Reports and try again.";
    expect(await toastText(page, /^Saved matches/)).toBe(failure);
    expect(await page.locator(".saved-history-error").textContent()).toBe(failure);
    expect(await page.locator(".saved-match-row.is-selected").count()).toBe(2);
    expect(await page.getByRole("button", { name: "Clear visible" }).count()).toBe(1);
    expect(await page.locator(".saved-history-delete-confirm").count()).toBe(1);
    expect(await savedCount(h)).toBe(2);
  });
});
