// The Workspace screen and its slot cards in preview mode: the grid and the
// standby dock from the sample settings, reordering by pointer and by
// keyboard, the group editor and a card's filter editor.
import { describe, expect, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { openPreviewPage } from "../support/previewPage";
import { previewSuite } from "../support/suites";

const suite = previewSuite();

const SAMPLE_ORDER = [
  "Berlin Flats & Rooms",
  "Tel Aviv Apartments",
  "Lisbon Rentals",
  "Warsaw Used Cars",
  "Tbilisi Marketplace",
  "Haifa Rooms",
];

async function openWorkspace(prepare?: (page: Page) => Promise<void>) {
  const opened = await openPreviewPage(suite.browser(), suite.site(), prepare);
  await opened.page.locator(".nav button", { hasText: "Workspace" }).click();
  await opened.page.locator(".slot-card").first().waitFor();
  return opened;
}

const cardNames = (page: Page) => page.locator(".slot-grid .slot-name").allTextContents();
const card = (page: Page, name: string) => page.locator(".slot-card", { has: page.locator(".slot-name", { hasText: name }) });

async function centre(locator: Locator) {
  const box = (await locator.boundingBox())!;
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

async function noticeShows(page: Page, text: string) {
  await page.locator(".toast", { hasText: text }).waitFor();
}

describe("Workspace in preview", () => {
  it("shows one card per active Telegram slot and the standby dock", async () => {
    const { page, errors } = await openWorkspace();
    expect(await page.locator(".section-head .sub").textContent()).toBe(
      "6 Telegram groups in workspace · 2 on standby · Chrome, Edge, Firefox.",
    );
    expect(await cardNames(page)).toEqual(SAMPLE_ORDER);
    expect(await page.locator(".slot-card .pill").allTextContents()).toEqual([
      "Active",
      "Active",
      "Not confirmed",
      "Not confirmed",
      "Not confirmed",
      "No signal",
    ]);
    const rows = page.locator(".standby-dock .standby-row");
    expect(await rows.evaluateAll((els) => els.map((el) => [...el.children].slice(0, 3).map((c) => c.textContent)))).toEqual([
      ["Window 7", "Munich Car Market", "https://web.telegram.org/k/#@munich_cars"],
      ["Window 8", "Riga Flea Market", "https://web.telegram.org/k/#@riga_flea"],
    ]);

    // An active card with the sample feed: four matches, newest first, links to open.
    const berlin = card(page, "Berlin Flats & Rooms");
    expect(await berlin.locator(".feed-head-row > span").textContent()).toBe("Recent Matches (4)");
    expect(await berlin.locator(".filter-summary > span").allTextContents()).toEqual([
      "5 search terms",
      "3 excluded",
      "History None",
    ]);
    expect(await berlin.locator(".feed-title > span:first-child").allTextContents()).toEqual([
      "studio | 2m ago",
      "2 rooms | 14m ago",
      "balcony | 41m ago",
      "furnished | 2h ago",
    ]);
    expect(await berlin.locator(".feed-item").first().locator(".feed-link").allTextContents()).toEqual(["Open message", "Owner"]);
    expect(await berlin.getByRole("button", { name: "Stop monitoring" }).count()).toBe(1);
    // A card that was never opened has no detail line and cannot be focused yet.
    const haifa = card(page, "Haifa Rooms");
    expect(await haifa.locator(".slot-detail").count()).toBe(0);
    expect(await haifa.getByRole("button", { name: "Focus" }).isDisabled()).toBe(true);

    // Activating a standby slot brings its card into the grid.
    await rows.first().getByRole("button", { name: "Activate" }).click();
    await page.locator(".standby-row").nth(1).waitFor({ state: "detached" });
    expect(await cardNames(page)).toEqual([...SAMPLE_ORDER, "Munich Car Market"]);
    expect(errors).toEqual([]);
  });

  it("saves the order when card 1 is dragged onto card 3, marking both while dragging", async () => {
    const { page } = await openWorkspace();
    const handle = card(page, "Berlin Flats & Rooms").locator(".slot-drag-handle");
    expect(await handle.getAttribute("title")).toBe("Drag to reorder");
    expect(await handle.getAttribute("aria-label")).toBe("Move Berlin Flats & Rooms");
    const from = await centre(handle);
    const to = await centre(card(page, "Lisbon Rentals"));

    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 8 });
    await page.locator(".slot-card.is-drag-over").waitFor();
    expect(await page.locator(".slot-card.is-dragging .slot-name").textContent()).toBe("Berlin Flats & Rooms");
    expect(await page.locator(".slot-card.is-drag-over .slot-name").textContent()).toBe("Lisbon Rentals");
    await page.mouse.up();

    await noticeShows(page, "Workspace order saved.");
    expect(await cardNames(page)).toEqual([
      "Tel Aviv Apartments",
      "Lisbon Rentals",
      "Berlin Flats & Rooms",
      "Warsaw Used Cars",
      "Tbilisi Marketplace",
      "Haifa Rooms",
    ]);
    expect(await page.locator(".slot-card.is-dragging, .slot-card.is-drag-over").count()).toBe(0);
    // The standby slots kept their place behind the active ones.
    expect(await page.locator(".standby-row .slot-num").allTextContents()).toEqual(["7", "8"]);
  });

  it("saves nothing for a card dropped on itself or outside every card", async () => {
    const { page } = await openWorkspace();
    const handle = card(page, "Berlin Flats & Rooms").locator(".slot-drag-handle");
    const from = await centre(handle);
    for (const [x, y] of [
      [from.x + 40, from.y + 40],
      [5, 5],
    ]) {
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(x, y, { steps: 4 });
      await page.mouse.up();
    }
    await page.waitForTimeout(300);
    expect(await page.locator(".toast").count()).toBe(0);
    expect(await cardNames(page)).toEqual(SAMPLE_ORDER);
  });

  it("reorders with the arrow keys, and not past either end", async () => {
    const { page } = await openWorkspace();
    const press = async (name: string, key: string) => {
      await card(page, name).locator(".slot-drag-handle").focus();
      await page.keyboard.press(key);
    };

    await press("Berlin Flats & Rooms", "ArrowUp");
    await press("Haifa Rooms", "ArrowRight");
    await page.waitForTimeout(300);
    expect(await page.locator(".toast").count()).toBe(0);

    await press("Berlin Flats & Rooms", "ArrowDown");
    await noticeShows(page, "Workspace order saved.");
    await page.waitForFunction(() => document.querySelector(".slot-grid .slot-name")?.textContent === "Tel Aviv Apartments");
    expect((await cardNames(page)).slice(0, 3)).toEqual(["Tel Aviv Apartments", "Berlin Flats & Rooms", "Lisbon Rentals"]);

    await press("Haifa Rooms", "ArrowLeft");
    await page.waitForFunction(() => document.querySelectorAll(".slot-grid .slot-name")[4]?.textContent === "Haifa Rooms");
    expect(await cardNames(page)).toEqual([
      "Tel Aviv Apartments",
      "Berlin Flats & Rooms",
      "Lisbon Rentals",
      "Warsaw Used Cars",
      "Haifa Rooms",
      "Tbilisi Marketplace",
    ]);
  });

  it("edits and saves a filter, which stays until the extension reports it back", async () => {
    // The page's timers run on a clock the test moves (the 15 s refresh below).
    const { page } = await openWorkspace((p) => p.clock.install());
    const berlin = card(page, "Berlin Flats & Rooms");
    await berlin.getByRole("button", { name: "Edit filters" }).click();
    const terms = berlin.getByRole("textbox", { name: "Search terms" });
    expect(await terms.inputValue()).toBe("studio, 2 rooms, balcony, pets ok, furnished");
    const save = berlin.locator(".term-add").first().getByRole("button", { name: "Save" });
    expect(await save.isDisabled()).toBe(true);

    await terms.fill("rent; sublet");
    await berlin.getByRole("spinbutton").first().fill("1000");
    expect(await save.isDisabled()).toBe(false);
    await save.click();
    await noticeShows(page, "Command queued.");
    expect(await save.isDisabled()).toBe(true);
    expect(await terms.inputValue()).toBe("rent; sublet");

    // A refresh still reports the old filter: the saved one is kept, the
    // summary shows what the extension reports.
    await page.clock.runFor(15_000);
    expect(await terms.inputValue()).toBe("rent; sublet");
    expect(await berlin.getByRole("spinbutton").first().inputValue()).toBe("1000");
    expect(await berlin.locator(".filter-summary > span").first().textContent()).toBe("5 search terms");

    // Clear empties its own row only and saves at once.
    await berlin.locator(".term-add").nth(1).getByRole("button", { name: "Clear" }).click();
    await page.waitForFunction(() => (document.querySelectorAll(".term-add input")[1] as HTMLInputElement).value === "");
    expect(await terms.inputValue()).toBe("rent; sublet");
    await berlin.getByRole("button", { name: "Hide filters" }).click();
    expect(await berlin.locator(".term-add").count()).toBe(0);
  });

  it("adds a group through the editor, with the browsers that are installed", async () => {
    const { page } = await openWorkspace();
    await page.getByRole("button", { name: "+ Add Telegram group" }).click();
    const editor = page.locator(".group-editor-card");
    expect(await editor.locator("h3").textContent()).toBe("Add a Telegram group");
    expect(await page.locator("#g-browser option").evaluateAll((els) => els.map((o) => [o.textContent, (o as HTMLOptionElement).disabled]))).toEqual([
      ["Chrome", false],
      ["Edge (not installed)", true],
      ["Firefox", false],
    ]);
    const submit = editor.getByRole("button", { name: "Add group" });
    await page.getByLabel("Group URL").fill("   ");
    expect(await submit.isDisabled()).toBe(true);
    await page.getByLabel("Display name").fill("Porto Rooms");
    await page.getByLabel("Group URL").fill("https://web.telegram.org/k/#@porto_rooms");
    await submit.click();
    await noticeShows(page, "Group added.");
    expect(await editor.count()).toBe(0);
    expect(await page.getByRole("button", { name: "+ Add Telegram group" }).count()).toBe(1);

    // Edit from a card: the editor opens for that group, Cancel closes it.
    await card(page, "Lisbon Rentals").getByRole("button", { name: "Edit" }).click();
    expect(await editor.locator("h3").textContent()).toBe("Edit “Lisbon Rentals”");
    expect(await page.getByLabel("Group URL").inputValue()).toBe("https://web.telegram.org/k/#@lisbon_rentals");
    expect(await page.locator("#g-browser").inputValue()).toBe("firefox");
    await editor.getByRole("button", { name: "Cancel" }).click();
    expect(await editor.count()).toBe(0);
  });

  it("asks twice before removing, and keeps AI review off without an intent", async () => {
    const { page } = await openWorkspace();
    const lisbon = card(page, "Lisbon Rentals");
    const remove = lisbon.getByRole("button", { name: "Remove" });
    await remove.click();
    expect(await remove.getAttribute("class")).toBe("btn btn-danger btn-sm");
    expect(await remove.getAttribute("title")).toBe("Click again to remove this source.");
    await remove.blur();
    expect(await remove.getAttribute("class")).toBe("btn btn-ghost btn-sm");
    await remove.click();
    await remove.click();
    await noticeShows(page, "Group removed — disconnect queued.");

    const berlin = card(page, "Berlin Flats & Rooms");
    const on = berlin.getByRole("group", { name: "AI Review" }).getByRole("button", { name: "AI On" });
    expect(await on.getAttribute("title")).toBe("Save a Candidate Review intent in AI Assistance first.");
    await on.click();
    await noticeShows(page, "Save a Candidate Review intent in AI Assistance first.");
    expect(await berlin.getByRole("button", { name: "AI Off" }).getAttribute("class")).toBe("is-active");
    expect(await berlin.getByLabel("AI Review profile").inputValue()).toBe("profile_default");
  });
});
