// The frame in preview mode: the built page served as plain files, no bridge.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchChromium } from "../support/browser";
import { openPreviewPage } from "../support/previewPage";
import { serveBuiltPage, type StaticSite } from "../support/staticServer";
import { PULSE_CYCLE_MS } from "../../src/frame/brandPulse";

const TABS = ["Dashboard", "Workspace", "Reports", "AI Assistance", "Settings"];

let browser: Browser;
let site: StaticSite;

beforeAll(async () => {
  site = await serveBuiltPage();
  browser = await launchChromium();
});

afterEach(async () => {
  for (const context of browser.contexts()) await context.close();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
});

const openPreview = () => openPreviewPage(browser, site);

describe("preview frame", () => {
  it("opens on the Dashboard with the brand, the preview port and the footer", async () => {
    const { page, errors } = await openPreview();
    expect(await page.locator(".nav button.on").allTextContents()).toEqual(["Dashboard"]);
    expect(await page.locator("main.main h1").textContent()).toBe("Dashboard");
    expect(await page.locator(".brand").textContent()).toBe("tallowbyDeskwright");
    const chip = page.locator(".api-chip");
    expect(await chip.textContent()).toBe("api :17872");
    expect(await chip.getAttribute("class")).toBe("api-chip");
    expect(await page.locator(".privacy-footer").textContent()).toBe(
      "Local helper only · No login · No personal information · Settings stay on this device",
    );
    expect(await page.locator(".pairing-banner").count()).toBe(0);
    expect(await page.locator(".toast").count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("switches the active tab and mounts only its screen", async () => {
    const { page } = await openPreview();
    expect(await page.locator(".nav button").allTextContents()).toEqual(TABS);
    for (const tab of [...TABS.slice(1), "Dashboard"]) {
      await page.locator(".nav button", { hasText: tab }).click();
      expect(await page.locator(".nav button.on").allTextContents()).toEqual([tab]);
      expect(await page.locator("main.main h1").allTextContents()).toEqual([tab]);
    }
    await page.getByRole("button", { name: "Manage groups" }).click();
    expect(await page.locator(".nav button.on").allTextContents()).toEqual(["Workspace"]);
  });

  it("shows a notice in the toast and clears it 7 s after it was set", async () => {
    const { page } = await openPreview();
    // Time stands still from here on except when the test moves it.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1_000);
    await page.getByRole("button", { name: "Open workspace" }).click();
    const toast = page.locator(".toast");
    await toast.waitFor();
    expect(await toast.textContent()).toBe("Opened 2 windows.");
    await page.clock.runFor(6_900);
    expect(await toast.count()).toBe(1);
    await page.clock.runFor(200);
    await toast.waitFor({ state: "detached" });
  });

  // Every drop-down list and check box on the screens, with what opens the
  // forms that hold them. Both are drawn by the stylesheet, with no platform
  // appearance: a list keeps its chevron and room for it under the rules that
  // size it, and its options sit on the options' colour; a check box is the
  // inset surface, filled with the signal green when checked.
  it("draws every drop-down list and check box in the stylesheet's own colours", async () => {
    const { page } = await openPreview();
    const tab = (name: string) => page.locator(".nav button", { hasText: name }).click();
    const screens: Array<[string, () => Promise<unknown>, number, number]> = [
      ["Workspace", async () => {
        await page.getByRole("button", { name: "+ Add Telegram group" }).click();
        await page.locator(".slot-card").first().getByRole("button", { name: "Edit filters" }).click();
      }, 4, 0],
      ["Reports", () => page.getByRole("tab", { name: "Saved candidates" }).click(), 2, 1],
      ["AI Assistance", async () => {}, 3, 2],
    ];
    for (const [name, open, selects, boxes] of screens) {
      await tab(name);
      await open();
      await page.locator("select").nth(selects - 1).waitFor();
      const looks = await page.evaluate(() => ({
        selects: Array.from(document.querySelectorAll("select"), (el) => {
          const style = getComputedStyle(el);
          const option = el.options[0] ? getComputedStyle(el.options[0]) : null;
          return {
            appearance: style.appearance,
            chevron: style.backgroundImage.includes("linear-gradient"),
            roomForChevron: parseFloat(style.paddingRight) >= 26,
            color: style.color,
            option: option && [option.color, option.backgroundColor],
          };
        }),
        boxes: Array.from(document.querySelectorAll<HTMLInputElement>('input[type="checkbox"]'), (el) => {
          const style = getComputedStyle(el);
          return { appearance: style.appearance, checked: el.checked, fill: style.backgroundColor };
        }),
      }));
      expect(looks.selects.length, name).toBeGreaterThanOrEqual(selects);
      expect(looks.boxes.length, name).toBeGreaterThanOrEqual(boxes);
      for (const look of looks.selects) {
        expect(look, name).toMatchObject({ appearance: "none", chevron: true, roomForChevron: true });
        expect(["rgb(234, 241, 231)", "rgb(196, 206, 190)"], name).toContain(look.color);
        expect(look.option, name).toEqual(["rgb(234, 241, 231)", "rgb(18, 24, 31)"]);
      }
      for (const box of looks.boxes) {
        expect(box, name).toEqual({ ...box, appearance: "none", fill: box.checked ? "rgb(86, 176, 113)" : "rgb(13, 19, 14)" });
      }
    }
  });

  it("keeps the toast at the bottom centre above the page", async () => {
    const { page } = await openPreview();
    await page.getByRole("button", { name: "Open workspace" }).click();
    // The toast rises into place over 0.4 s: measured where it comes to rest.
    await page.locator(".toast").evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    const box = await page.locator(".toast").boundingBox();
    expect(box).not.toBeNull();
    const centre = box!.x + box!.width / 2;
    expect(Math.abs(centre - 1180 / 2)).toBeLessThan(2);
    expect(760 - (box!.y + box!.height)).toBeGreaterThanOrEqual(20);
    expect(await page.locator(".toast").evaluate((el) => getComputedStyle(el).position)).toBe("fixed");
  });

  it("pulses the brand dots only while the window is in front and motion is welcome", async () => {
    const { page } = await openPreview();
    await page.locator(".eyebrow .brand-dot").waitFor();
    // What each dot's ring does over a whole cycle and a little more: a
    // running pulse sets it at ten steps a cycle; a stopped one sets it at
    // most once, to rest, and leaves it there.
    const pulses = () =>
      page.evaluate(async (cycleMs) => {
        // Two frames first: a media change reaches the page's listeners with
        // the next rendering, not when it is asked for.
        await new Promise((frame) => requestAnimationFrame(() => requestAnimationFrame(frame)));
        const dots = [...document.querySelectorAll<HTMLElement>(".brand-dot")];
        const changes = dots.map(() => 0);
        const observers = dots.map((dot, i) => {
          const observer = new MutationObserver((records) => (changes[i] += records.length));
          observer.observe(dot, { attributes: true, attributeFilter: ["style"] });
          return observer;
        });
        await new Promise((done) => setTimeout(done, cycleMs + 200));
        observers.forEach((observer) => observer.disconnect());
        return dots.map((dot, i) => {
          if (changes[i] > 2) return "pulsing";
          return getComputedStyle(dot, "::before").opacity === "0" ? "at rest" : "stopped mid-step";
        });
      }, PULSE_CYCLE_MS);
    // Each step is applied to the page as it was left by the step before.
    const steps: Array<[string, () => Promise<unknown>, string]> = [
      ["opened in front", async () => {}, "pulsing"],
      ["the window loses the focus", () => page.evaluate(() => window.dispatchEvent(new Event("blur"))), "at rest"],
      ["it gets the focus back", () => page.evaluate(() => window.dispatchEvent(new Event("focus"))), "pulsing"],
      [
        "the page is hidden",
        () =>
          page.evaluate(() => {
            Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
            document.dispatchEvent(new Event("visibilitychange"));
          }),
        "at rest",
      ],
      [
        "it is shown again",
        () =>
          page.evaluate(() => {
            Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
            document.dispatchEvent(new Event("visibilitychange"));
          }),
        "pulsing",
      ],
      ["reduced motion is asked for", () => page.emulateMedia({ reducedMotion: "reduce" }), "at rest"],
    ];
    for (const [name, step, ring] of steps) {
      await step();
      expect({ name, pulses: await pulses() }).toEqual({ name, pulses: [ring, ring] });
    }
  });
});
