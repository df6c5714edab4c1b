// The AI Assistance screen on the real stack: a provider with a key kept in
// the Secret Service keyring (the harness with --secrets system; CTest runs
// under a private session bus with an unlocked keyring), tested against an
// OpenAI-style fake on loopback; a profile deletion that fails and comes back;
// the memory clearing and the review intent. These bind the API's fixed ports
// (CTest: resource lock deskwright_api_ports; by hand: flock /tmp/deskwright-ports.lock).
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { Page, Route } from "playwright-core";
import type { AiProfileState, AiProviderConfig, AiProviderHealth, Config } from "../../src/data/types";
import { openBridgedPage } from "../support/bridgePage";
import { startFakeProvider, type FakeProvider } from "../support/fakeProvider";
import type { Harness } from "../support/harness";
import { stackSuite } from "../support/suites";

let fake: FakeProvider | undefined;
let settingsDir: string | undefined;

// Registered before the suite's hooks, so it runs after them (after hooks run
// last-registered first): the pages close and the harness ends before the
// fake provider and the kept settings folder go.
afterEach(async () => {
  await fake?.close();
  fake = undefined;
  if (settingsDir) await rm(settingsDir, { recursive: true, force: true });
  settingsDir = undefined;
});

const suite = stackSuite();

async function openAssistant(h: Harness, prepare?: (page: Page) => Promise<void>): Promise<Page> {
  const { page } = await openBridgedPage(suite.browser(), h.bridge, prepare);
  await page.locator(".nav button", { hasText: "AI Assistance" }).click({ timeout: 30_000 });
  await page.locator(".assistant-layout").waitFor();
  return page;
}

const noticeShown = (page: Page, text: string) => page.locator(".toast", { hasText: text }).waitFor();
const commandOf = (route: Route) => (JSON.parse(route.request().postData() ?? "{}") as { cmd: string }).cmd;

describe("AI Assistance on the real stack", () => {
  it("saves a local provider's key in the keyring, not the settings file, and tests it against the provider", async () => {
    fake = await startFakeProvider();
    settingsDir = await mkdtemp(join(tmpdir(), "deskwright-keyring-"));
    let harness = await suite.start({ configDir: settingsDir, args: ["--secrets", "system"] });
    const page = await openAssistant(harness);
    const card = page.locator(".assistant-provider-card");
    const key = `sk-e2e-${randomBytes(12).toString("hex")}`;

    await card.getByLabel("Provider").selectOption({ label: "Local or custom" });
    await card.getByLabel("Base URL").fill(fake.baseUrl);
    await card.getByLabel("Label").fill("Loopback model");
    await card.getByLabel("API key").fill(key);
    await card.getByRole("button", { name: "Save provider" }).click();
    await noticeShown(page, "AI provider saved.");
    const row = card.locator(".assistant-provider-primary");
    expect(await row.locator(".detail").allTextContents()).toEqual([`Local or custom · llama3.1 · ${fake.baseUrl} · Enabled`, "Key saved"]);

    const file = await readFile(join(settingsDir, "config.json"), "utf8");
    expect(file).not.toContain(key);
    const saved = (JSON.parse(file) as Config).aiProviders;
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ kind: "openAiCompatible", label: "Loopback model", baseUrl: fake.baseUrl });

    await row.getByRole("button", { name: "Test" }).click();
    const banner = card.locator(".banner.banner-info");
    await banner.waitFor({ timeout: 30_000 });
    expect(await banner.textContent()).toMatch(/^Connected to llama3\.1 in \d+ms\.$/);
    expect(fake.requests).toHaveLength(1);
    expect(fake.requests[0]).toMatchObject({ method: "POST", path: "/v1/chat/completions" });
    expect(fake.requests[0].headers.authorization).toBe(`Bearer ${key}`);

    // A new run reads the key from the keyring again.
    await page.context().close();
    await harness.stop();
    harness = await suite.start({ configDir: settingsDir, args: ["--secrets", "system"] });
    const [provider] = await harness.invoke<AiProviderConfig[]>("list_ai_providers");
    expect(provider.hasSecret).toBe(true);
    const health = await harness.invoke<AiProviderHealth>("test_ai_provider", { providerId: provider.id });
    expect(health).toMatchObject({ ok: true, selectedModel: "llama3.1", error: null });
    expect(fake.requests[1].headers.authorization).toBe(`Bearer ${key}`);

    // Deleting the provider also removes its key from the keyring.
    await harness.invoke("delete_ai_provider", { id: provider.id });
  });

  it("shows a profile deletion at once and brings the profile back when the deletion fails", async () => {
    const harness = await suite.start();
    const created = await harness.invoke<AiProfileState>("create_ai_local_profile", { input: { name: "Rollback" } });
    const id = created.profiles.find((p) => p.name === "Rollback")!.id;
    await harness.invoke("select_ai_local_profile", { input: { profileId: id } });

    // Each deletion waits for the test, which then answers it as scripted.
    const answers: Array<(route: Route) => Promise<void>> = [];
    const gate: { release: (() => void) | null } = { release: null };
    const page = await openAssistant(harness, async (p) => {
      await p.route("**/invoke", async (route) => {
        if (commandOf(route) !== "delete_ai_local_profile") return route.continue();
        await new Promise<void>((resolve) => (gate.release = resolve));
        await answers.shift()!(route);
      });
    });
    const card = page.locator(".assistant-learning-card");
    const select = card.getByLabel("AI profile");
    const error = card.locator(".form-error");
    await card.getByRole("button", { name: "Delete profile" }).waitFor();
    expect(await select.locator("option:checked").textContent()).toBe("Rollback");

    const stillThere = { profiles: created.profiles, archivedProfiles: [], activeProfileId: id };
    const scripted: Array<[string, (route: Route) => Promise<void>, string | null]> = [
      ["a refusal", (r) => r.fulfill({ json: { ok: false, error: "AI learning store is corrupt." } }), "AI learning store is corrupt."],
      ["an answer that still lists it", (r) => r.fulfill({ json: { ok: true, value: stillThere } }), "Profile could not be deleted. Try again."],
      ["the real deletion", (r) => r.continue(), null],
    ];
    for (const [, answer, failure] of scripted) {
      answers.push(answer);
      await card.getByRole("button", { name: "Delete profile" }).click();
      await card.getByRole("button", { name: "Confirm delete" }).click();
      // Shown at once: gone from the list, the default profile active.
      await expect.poll(() => select.locator("option").allTextContents()).toEqual(["Default"]);
      expect(await select.locator("option:checked").textContent()).toBe("Default");
      await expect.poll(() => gate.release !== null).toBe(true);
      gate.release!();
      gate.release = null;
      if (failure) {
        await error.waitFor();
        expect(await error.textContent()).toBe(failure);
        expect(await select.locator("option").allTextContents()).toEqual(["Default", "Rollback"]);
        expect(await select.locator("option:checked").textContent()).toBe("Rollback");
      }
    }
    await card.locator(".assistant-profile-confirm").waitFor({ state: "detached" });
    expect(await error.count()).toBe(0);
    expect(await select.locator("option").allTextContents()).toEqual(["Default"]);
    const config = await harness.invoke<Config>("get_config");
    expect(config.aiLocalProfiles.map((p) => p.id)).toEqual(["profile_default"]);
    expect(config.activeAiProfileId).toBe("profile_default");
  });

  it("clears the learning store after the confirm dialog and saves the review intent into its history", async () => {
    const harness = await suite.start();
    const learningFile = join(harness.configDir, "ai-learning.json");
    await writeFile(learningFile, "{}");
    const page = await openAssistant(harness);
    page.on("dialog", (dialog) => void dialog.accept());
    await page.locator(".assistant-learning-card").getByRole("button", { name: "Clear local memory" }).click();
    await noticeShown(page, "Local profile memory cleared.");
    expect(existsSync(learningFile)).toBe(false);

    const card = page.locator(".assistant-draft-card");
    await card.getByLabel("1. Describe what you want").fill("two rooms near a park");
    await card.getByRole("button", { name: "Save for AI Review" }).click();
    await noticeShown(page, "Candidate Review intent saved.");
    expect(await card.locator(".intent-state").textContent()).toBe("Saved for AI Review.");
    const history = card.getByRole("combobox", { name: "Recent Candidate Review intents" });
    await expect.poll(() => history.locator("option").allTextContents()).toEqual(["Recent intents", "two rooms near a park"]);
    const config = await harness.invoke<Config>("get_config");
    expect(config.aiCandidateReviewProfiles.profile_default).toMatchObject({ intentText: "two rooms near a park", providerId: null });
  });
});
