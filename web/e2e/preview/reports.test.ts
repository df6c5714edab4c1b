// The Reports screen in preview mode: the sample matches of the two active
// sample groups (four posts each, all within the last two hours), with the
// page's clock fixed at 15:00 so every range holds all eight.
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPreviewPage } from "../support/previewPage";
import { previewSuite } from "../support/suites";

const NOW = new Date(2025, 2, 20, 15, 0);

const suite = previewSuite();
let scratch: string;

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), "deskwright-reports-"));
});

afterAll(async () => {
  await rm(scratch, { recursive: true, force: true });
});

async function openReports(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPreviewPage(suite.browser(), suite.site(), (p) => p.clock.setFixedTime(NOW));
  await opened.page.locator(".nav button", { hasText: "Reports" }).click();
  await opened.page.locator(".report-proof-tiles").waitFor();
  return opened;
}

const tiles = (page: Page) =>
  page.locator(".report-proof-tiles .proof-tile").evaluateAll((els) => els.map((el) => (el as HTMLElement).innerText.replace(/\s+/g, " ")));

async function download(page: Page, button: string) {
  const [file] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: button }).click()]);
  return { name: file.suggestedFilename(), bytes: await readFile(await file.path()) };
}

describe("Reports overview in preview mode", () => {
  it.each<[string, string, number, string, string]>([
    ["1d", "Today", 1, "Matches by day", "day"],
    ["1w", "Last 7 days", 7, "Matches by day", "day"],
    ["2w", "Last 2 weeks", 14, "Matches by day", "day"],
    ["4w", "Last 4 weeks", 4, "Matches by week", "week"],
    ["8w", "Last 8 weeks", 8, "Matches by week", "week"],
    ["16w", "Last 16 weeks", 16, "Matches by week", "week"],
  ])("preset %s shows %s in %i columns", async (preset, label, columns, title, mode) => {
    const { page, errors } = await openReports();
    await page.getByRole("group", { name: "Report range presets" }).getByRole("button", { name: preset, exact: true }).click();
    const presets = page.locator(".report-range-presets button.is-selected");
    expect(await presets.allTextContents()).toEqual([preset]);
    expect(await page.locator(".report-range-head strong").textContent()).toBe(label);
    await page.locator(".weekly-report-card h3", { hasText: title }).waitFor();
    await expect.poll(() => page.locator(".weekly-col").count()).toBe(columns);

    const counts = (await page.locator(".weekly-val").allTextContents()).map((t) => Number(t || 0));
    expect(counts.reduce((a, b) => a + b, 0)).toBe(8);
    const last = page.locator(".weekly-col").last();
    expect(await last.locator("i").getAttribute("class")).toBe("weekly-bar hot");
    expect(await last.locator("i").evaluate((el) => (el as HTMLElement).style.height)).toBe("112px");
    expect(await last.locator(".weekly-val").textContent()).toBe("8");
    if (mode === "week") expect(await last.locator(".weekly-lab").textContent()).toBe(`W${columns}`);

    const busiest = (await last.locator(".weekly-lab").textContent())!;
    expect(await tiles(page)).toEqual([
      "8 matches in report",
      "2 active groups",
      "4 keywords fired",
      `${busiest} busiest ${mode} (8)`,
    ]);
    expect(await page.locator(".report-period").textContent()).toMatch(new RegExp(` · 8 Telegram candidates in ${label.toLowerCase()}$`));
    expect(await page.locator(".top-group-list .g-name").allTextContents()).toEqual(["Berlin Flats & Rooms", "Tel Aviv Apartments"]);
    expect(await page.locator(".report-two-col .report-chip").allTextContents()).toEqual([
      "studio 2",
      "2 rooms 2",
      "balcony 2",
      "furnished 2",
    ]);
    expect(await page.locator(".source-report-card .report-chip").allTextContents()).toEqual(["Telegram 8"]);
    expect(errors).toEqual([]);
  });

  it("moves the range with the slider and keeps it between 1 day and 16 weeks", async () => {
    const { page } = await openReports();
    const slider = page.getByRole("slider", { name: "Report range in days" });
    await slider.fill("15");
    expect(await page.locator(".report-range-head strong").textContent()).toBe("Last 15 days");
    expect(await page.locator(".weekly-lab").allTextContents()).toEqual(["W1", "W2", "W3"]);
    expect(await page.locator(".report-range-presets button.is-selected").count()).toBe(0);
    await slider.fill("112");
    expect(await page.locator(".report-range-presets button.is-selected").allTextContents()).toEqual(["16w"]);
  });

  it("downloads the CSV of the report counts", async () => {
    const { page } = await openReports();
    const file = await download(page, "Download CSV");
    expect(file.name).toBe("tallowby-1d-report-2025-03-20.csv");
    const header = [0xef, 0xbb, 0xbf, ...Buffer.from("date,platform,group,keyword,matches\r\n")];
    expect(Array.from(file.bytes.subarray(0, header.length))).toEqual(header);
    const rows = ["2 rooms", "balcony", "furnished", "studio"];
    expect(file.bytes.subarray(3).toString("utf8")).toBe(
      "date,platform,group,keyword,matches\r\n" +
        rows.map((k) => `2025-03-20,telegram,Berlin Flats & Rooms,${k},1\r\n`).join("") +
        rows.map((k) => `2025-03-20,telegram,Tel Aviv Apartments,${k},1\r\n`).join(""),
    );
    expect(await page.locator(".toast").count()).toBe(0);
  });

  it("downloads a one-page A4 PDF that renders the drawn summary", async () => {
    const { page, errors } = await openReports();
    await page.getByRole("button", { name: "2w", exact: true }).click();
    const file = await download(page, "Download PDF");
    expect(file.name).toBe("tallowby-2w-report-2025-03-20.pdf");
    const path = join(scratch, file.name);
    await writeFile(path, file.bytes);

    const info = execFileSync("pdfinfo", [path], { encoding: "utf8" });
    expect(info).toMatch(/^Pages:\s+1$/m);
    expect(info).toMatch(/^Page size:\s+595 x 842 pts \(A4\)$/m);
    expect(info).toMatch(/^PDF version:\s+1\.4$/m);

    // Rendered at 72 dpi one pixel is one point of the drawing.
    execFileSync("pdftoppm", ["-r", "72", "-singlefile", path, join(scratch, "page")], { stdio: ["ignore", "ignore", "pipe"] });
    const ppm = await readFile(join(scratch, "page.ppm"));
    const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(ppm.subarray(0, 32).toString("latin1"))!;
    const [width, height] = [Number(head[1]), Number(head[2])];
    expect([width, height]).toEqual([595, 842]);
    const pixel = (x: number, y: number) => Array.from(ppm.subarray(head[0].length + (y * width + x) * 3, head[0].length + (y * width + x) * 3 + 3));
    const near = (x: number, y: number, rgb: number[]) => pixel(x, y).every((v, i) => Math.abs(v - rgb[i]) <= 14);
    expect(near(10, 10, [0xf8, 0xfa, 0xf6])).toBe(true); // page background
    expect(near(54, 55, [0x56, 0xb0, 0x71])).toBe(true); // the green dot of the header
    expect(near(300, 510, [0xff, 0xff, 0xff])).toBe(true); // inside the top groups panel
    expect(near(80, 107, [0x56, 0xb0, 0x71])).toBe(true); // the green accent bar
    expect(await page.locator(".toast").count()).toBe(0);
    expect(errors).toEqual([]);
  });
});
