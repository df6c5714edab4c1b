// The AI Assistance screen in preview mode: providers, local profiles, the
// memory clearing and the review intent.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { openPreviewPage } from "../support/previewPage";
import { previewSuite } from "../support/suites";

const suite = previewSuite();

async function openAssistant(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openPreviewPage(suite.browser(), suite.site());
  await opened.page.locator(".nav button", { hasText: "AI Assistance" }).click();
  await opened.page.locator(".assistant-layout").waitFor();
  return opened;
}

const providerCard = (page: Page) => page.locator(".assistant-provider-card");
const memoryCard = (page: Page) => page.locator(".assistant-learning-card");
const intentCard = (page: Page) => page.locator(".assistant-draft-card");
const notice = (page: Page, text: string) => page.locator(".toast", { hasText: text }).waitFor();

describe("AI Assistance in preview", () => {
  it("shows the provider form without a provider, saves, lists, tests, edits into a new provider and deletes", async () => {
    const { page, errors } = await openAssistant();
    const card = providerCard(page);
    const form = card.locator(".assistant-provider-form");
    await form.waitFor();
    expect(await card.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    expect(await card.getByLabel("Default").isChecked()).toBe(true);
    expect(await card.getByLabel("Enabled").isChecked()).toBe(true);
    expect(await card.getByLabel("Label").inputValue()).toBe("OpenAI");
    expect(await card.getByLabel("Model").inputValue()).toBe("gpt-4.1-mini");
    expect(await card.getByLabel("Base URL").count()).toBe(0);
    expect(await card.getByLabel("API key").getAttribute("placeholder")).toBe("Paste key");

    await card.getByLabel("API key").fill("sk-preview-key");
    await card.getByRole("button", { name: "Save provider" }).click();
    await notice(page, "AI provider saved.");
    await form.waitFor({ state: "detached" });
    const primary = card.locator(".assistant-provider-row.assistant-provider-primary");
    expect(await primary.locator(".hint").textContent()).toBe("Default provider");
    expect(await primary.locator("strong").textContent()).toBe("OpenAI");
    expect(await primary.locator(".detail").allTextContents()).toEqual(["OpenAI API · gpt-4.1-mini · Enabled", "Key saved"]);

    await primary.getByRole("button", { name: "Test" }).click();
    const banner = card.locator(".banner.banner-info");
    await banner.waitFor();
    expect(await banner.textContent()).toBe("Connected to gpt-4.1-mini in 32ms.");

    // Editing, then choosing another kind, turns the form into a new provider of that kind.
    await primary.getByRole("button", { name: "Edit" }).click();
    expect(await card.getByLabel("API key").getAttribute("placeholder")).toBe("Saved - enter a new key to replace");
    expect(await card.getByRole("button", { name: "Save changes" }).count()).toBe(1);
    await card.getByLabel("Provider").selectOption({ label: "Local or custom" });
    expect(await card.getByLabel("Label").inputValue()).toBe("Local model");
    expect(await card.getByLabel("Model").inputValue()).toBe("llama3.1");
    expect(await card.getByLabel("Base URL").inputValue()).toBe("http://localhost:11434/v1");
    expect(await card.getByLabel("Default").isChecked()).toBe(false);
    await card.getByRole("button", { name: "Save provider" }).click();
    await form.waitFor({ state: "detached" });

    const rows = card.locator(".assistant-provider-row");
    expect(await rows.count()).toBe(2);
    expect(await primary.locator(".detail").allTextContents()).toEqual(["OpenAI API · gpt-4.1-mini · Enabled", "Key saved"]);
    expect(await rows.nth(1).locator("strong").textContent()).toBe("Local model");
    expect(await rows.nth(1).locator(".detail").allTextContents()).toEqual([
      "Local or custom · llama3.1 · http://localhost:11434/v1",
      "Enabled · No key saved",
    ]);

    // Cancel closes a form opened over the list.
    await card.getByRole("button", { name: "New provider" }).click();
    await card.getByRole("button", { name: "Cancel" }).click();
    await form.waitFor({ state: "detached" });

    await primary.getByRole("button", { name: "Delete" }).click();
    await notice(page, "AI provider removed.");
    expect(await rows.count()).toBe(1);
    expect(await primary.locator("strong").textContent()).toBe("Local model");
    expect(errors).toEqual([]);
  });

  it("creates, selects, renames and deletes a local profile, and refuses bad names", async () => {
    const { page } = await openAssistant();
    const card = memoryCard(page);
    const select = card.getByLabel("AI profile");
    await card.getByRole("button", { name: "New" }).and(page.locator(":enabled")).waitFor();
    expect(await card.getByRole("button", { name: "Delete profile" }).count()).toBe(0);

    await card.getByRole("button", { name: "New" }).click();
    const name = card.getByLabel("New profile name");
    expect(await name.getAttribute("placeholder")).toBe("e.g. Apartment search");
    await name.fill("   ");
    await card.getByRole("button", { name: "Create" }).click();
    expect(await card.locator(".form-error").textContent()).toBe("Profile name is required.");
    await name.fill("x".repeat(61));
    expect(await name.inputValue()).toHaveLength(60);
    await name.fill("Join via joinchat link");
    await name.press("Enter");
    await card.locator(".form-error", { hasText: "invite codes" }).waitFor();
    expect(await card.locator(".form-error").textContent()).toBe(
      "Error: Profile name cannot include links, invite codes, tokens, or secrets.",
    );

    await name.fill("Apartment search");
    await name.press("Enter");
    await name.waitFor({ state: "detached" });
    expect(await select.locator("option").allTextContents()).toEqual(["Default", "Apartment search"]);
    // A new profile is not selected.
    expect(await select.locator("option:checked").textContent()).toBe("Default");

    await select.selectOption({ label: "Apartment search" });
    await card.getByRole("button", { name: "Delete profile" }).waitFor();
    await card.getByRole("button", { name: "Rename" }).click();
    const rename = card.getByLabel("Profile name");
    expect(await rename.inputValue()).toBe("Apartment search");
    await rename.fill("Flat hunt");
    await card.getByRole("button", { name: "Save" }).click();
    await rename.waitFor({ state: "detached" });
    expect(await select.locator("option:checked").textContent()).toBe("Flat hunt");

    // Escape closes the form and drops the name.
    await card.getByRole("button", { name: "New" }).click();
    await card.getByLabel("New profile name").fill("Draft");
    await card.getByLabel("New profile name").press("Escape");
    expect(await card.getByLabel("New profile name").count()).toBe(0);

    await card.getByRole("button", { name: "Delete profile" }).click();
    const confirm = card.locator(".assistant-profile-confirm");
    expect(await confirm.locator("span").textContent()).toBe("Delete “Flat hunt”?");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    expect(await confirm.count()).toBe(0);
    await card.getByRole("button", { name: "Delete profile" }).click();
    await confirm.getByRole("button", { name: "Confirm delete" }).click();
    await confirm.waitFor({ state: "detached" });
    expect(await select.locator("option").allTextContents()).toEqual(["Default"]);
    expect(await card.getByRole("button", { name: "Delete profile" }).count()).toBe(0);
    expect(await card.locator(".form-error").count()).toBe(0);
  });

  it("clears the local memory only after the confirm dialog is accepted", async () => {
    const { page } = await openAssistant();
    const messages: string[] = [];
    let accept = false;
    page.on("dialog", (dialog) => {
      messages.push(`${dialog.type()}: ${dialog.message()}`);
      void (accept ? dialog.accept() : dialog.dismiss());
    });
    const clear = memoryCard(page).getByRole("button", { name: "Clear local memory" });
    await clear.click();
    await page.waitForTimeout(200);
    expect(await page.locator(".toast").count()).toBe(0);
    accept = true;
    await clear.click();
    await notice(page, "No local profile memory was stored.");
    expect(messages).toHaveLength(2);
    expect(messages[0]).toMatch(/^confirm: Clear local profile memory\? This deletes only local memory signals\. /);
    expect(messages[0]).toMatch(/groups, filters, provider settings and AI Review intents are not deleted/);
  });

  it("saves the review intent twice into one history entry and picks it back from the history", async () => {
    const { page } = await openAssistant();
    const card = intentCard(page);
    const description = card.getByLabel("1. Describe what you want");
    const state = card.locator(".intent-state");
    const history = card.getByRole("combobox", { name: "Recent Candidate Review intents" });
    const save = card.getByRole("button", { name: "Save for AI Review" });
    expect(await description.getAttribute("placeholder")).toBe("e.g. find apartments under $5,000 in New York");
    expect(await state.textContent()).toBe("Not saved yet.");
    expect(await save.isDisabled()).toBe(true);
    await history.locator("option", { hasText: "No saved intents" }).waitFor({ state: "attached" });
    expect(await history.isDisabled()).toBe(true);

    const intent = "studio under $1800 near the park";
    await description.fill(`  ${intent} `);
    await save.click();
    await notice(page, "Candidate Review intent saved.");
    expect(await state.textContent()).toBe("Saved for AI Review.");
    expect(await history.locator("option").allTextContents()).toEqual(["Recent intents", intent]);
    // The same intent again stays one entry of the history.
    await save.click();
    await save.and(page.locator(":enabled")).waitFor();
    await page.waitForTimeout(200);
    expect(await history.locator("option").allTextContents()).toEqual(["Recent intents", intent]);
    expect(await state.textContent()).toBe("Saved for AI Review.");

    await description.fill("");
    expect(await state.textContent()).toBe("Saved intent differs from this description.");
    await history.selectOption({ label: intent });
    expect(await description.inputValue()).toBe(intent);
    expect(await state.textContent()).toBe("Saved for AI Review.");
    expect(await history.inputValue()).toBe("");
  });
});
