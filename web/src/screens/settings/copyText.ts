// Writes the text with the page's asynchronous clipboard; false when the page
// has no clipboard or the clipboard refuses.
export async function copyText(text: string): Promise<boolean> {
  try {
    if (!navigator.clipboard?.writeText) return false;
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export const COPY_FAILED_NOTICE = "Copy failed — select and copy manually.";
