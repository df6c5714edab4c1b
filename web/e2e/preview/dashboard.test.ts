// The Dashboard in preview mode: the tiles from the sample runtime picture,
// the system-load card from the sample snapshot, and the layout on both
// sides of the 980 px breakpoint.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPreviewPage } from "../support/previewPage";
import { previewSuite } from "../support/suites";

const suite = previewSuite();

async function tile(page: Page, index: number) {
  const card = page.locator(".grid-4 > .card").nth(index);
  return {
    className: await card.getAttribute("class"),
    text: await card.locator(".num, .label, .meta, .last-match-scroll").allTextContents(),
  };
}

describe("Dashboard in preview", () => {
  it("shows the tiles of the sample workspace", async () => {
    const { page, errors } = await openPreviewPage(suite.browser(), suite.site());
    expect(await tile(page, 0)).toEqual({
      className: "card stat tone-green",
      text: ["2/6", "Monitoring now", "3 opened · 1 no signal · 2 standby"],
    });
    expect(await tile(page, 1)).toEqual({
      className: "card stat tone-green",
      text: ["8", "Matches captured", "2 Telegram groups with matches"],
    });
    // The newest sample post is 95 s old; the tile drops the " ago".
    expect(await tile(page, 2)).toEqual({
      className: "card stat last-match-card",
      text: [
        "Last match",
        "2m · studio · Berlin Flats & Rooms",
        "Bright studio near the park, 1,150 €/month from the 1st. Balcony, furnished.",
      ],
    });
    expect(await tile(page, 3)).toEqual({
      className: "card stat",
      text: ["8", "Telegram groups configured", "8 Telegram · 2 standby"],
    });
    const api = page.locator(".local-api-card");
    expect(await api.locator(".api-state").textContent()).toBe("Listening");
    expect(await api.locator("code").textContent()).toBe("127.0.0.1:17872");
    expect(await page.getByText("Untracked monitoring").count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("shows the system-load card of the sample snapshot", async () => {
    const { page } = await openPreviewPage(suite.browser(), suite.site());
    const card = page.locator(".system-card");
    await page.locator(".system-card-low").waitFor();
    expect(await card.locator(".system-pressure").getAttribute("class")).toBe("system-pressure pressure-low");
    expect(await card.locator(".system-pressure").textContent()).toBe("Light");
    expect(await card.locator(".system-summary").textContent()).toBe("Comfortable loadCPU and memory are in a normal range.");

    // How much of its track each bar fills on screen, in percent to a tenth.
    const meters = await card.locator(".load-meter").evaluateAll((els) =>
      els.map((el) => {
        const track = el.querySelector(".load-track")!;
        const fill = el.querySelector(".load-fill")!;
        const inner = track.getBoundingClientRect().left + track.clientLeft;
        const shown = (fill.getBoundingClientRect().right - inner) / track.clientWidth;
        return {
          text: el.querySelector(".load-meter-top")!.textContent,
          fill: fill.className,
          filled: Math.round(shown * 1000) / 10,
        };
      }),
    );
    expect(meters).toEqual([
      { text: "System load43%", fill: "load-fill pressure-low", filled: 43 },
      { text: "CPU total18%", fill: "load-fill pressure-low", filled: 18 },
      { text: "Memory used13.7 GB / 32.0 GB", fill: "load-fill pressure-low", filled: 43 },
    ]);
    const breakdown = page.getByRole("group", { name: "Memory breakdown" });
    expect(await breakdown.locator(".system-fact").allTextContents()).toEqual([
      "Apps9.40 GB",
      "System3.10 GB",
      "Compressed1.20 GB",
      "Free3.70 GB",
    ]);
    // Two consumers per list; 42.5 % of a core reads 0.4 cores.
    expect(await card.locator(".system-activity li").allTextContents()).toEqual([
      "Chrome23 processes0.4 cores",
      "Firefox9 processes0.2 cores",
      "Chrome23 processes4.20 GB",
      "Firefox9 processes2.10 GB",
    ]);
    expect(await card.locator(".system-facts span").allTextContents()).toEqual([
      "System memory OK",
      "Swap 280 MB",
      "Reclaimable 8.60 GB",
      "Helper 52.0 MB",
      "Updated just now",
    ]);
  });

  // The window is never narrower than 980 px: there the tiles stand two by
  // two and the system card has one column; one pixel wider, one row of four.
  it.each<[number, boolean]>([
    [1180, false],
    [981, false],
    [980, true],
  ])("lays the tiles and the system card out at %i px", async (width, narrow) => {
    const { page } = await openPreviewPage(suite.browser(), suite.site(), (p) => p.setViewportSize({ width, height: 900 }));
    await page.locator(".system-card-low").waitFor();
    const shot = await page.screenshot({ fullPage: true });
    expect(shot.readUInt32BE(16)).toBe(width); // the PNG's width
    const tiles = await page.locator(".grid-4 > .card").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()));
    const tops = tiles.map((t) => Math.round(t.top));
    if (narrow) {
      expect(tops[0]).toBe(tops[1]);
      expect(tops[2]).toBe(tops[3]);
      expect(tops[2]).toBeGreaterThan(tops[0] + tiles[0].height - 1);
      expect(Math.round(tiles[2].left)).toBe(Math.round(tiles[0].left));
    } else {
      expect(new Set(tops).size).toBe(1);
      for (let i = 1; i < 4; i++) expect(tiles[i].left).toBeGreaterThan(tiles[i - 1].right);
    }
    const primary = await page.locator(".system-primary").boundingBox();
    const secondary = await page.locator(".system-secondary").boundingBox();
    if (narrow) {
      expect(secondary!.y).toBeGreaterThanOrEqual(primary!.y + primary!.height);
    } else {
      expect(Math.round(secondary!.y)).toBe(Math.round(primary!.y));
      expect(secondary!.x).toBeGreaterThan(primary!.x + primary!.width);
    }
    // Nothing spills out sideways.
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(width);
  });
});
