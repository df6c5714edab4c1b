// The notices after opening or restoring the whole workspace, built from the
// command's report: what was launched and focused, what was left running and
// which windows failed.
import type { WorkspaceReport } from "../data/types";

const windows = (n: number) => `${n} ${n === 1 ? "window" : "windows"}`;

function focusedPart(report: WorkspaceReport): string | null {
  const n = report.focusedExisting.length;
  return n > 0 ? `Focused ${n} already-open ${n === 1 ? "window" : "windows"}.` : null;
}

// " 2 failed: window 3 (…); window 5 (…)", or empty.
function failedPart(report: WorkspaceReport): string {
  if (report.errors.length === 0) return "";
  const entries = report.errors.map((e) => `window ${e.slot} (${e.error})`).join("; ");
  return ` ${report.errors.length} failed: ${entries}`;
}

// The Workspace screen's notice; `action` is "open" or "restore".
export function workspaceActionNotice(report: WorkspaceReport, action: "open" | "restore"): string {
  const verb = action === "open" ? "Opened" : "Restored";
  const launched = report.launched.length > 0 ? `${verb} ${windows(report.launched.length)}.` : null;
  const focused = focusedPart(report);
  const skipped = report.skippedActive.length > 0 ? ` ${report.skippedActive.length} already running — left untouched.` : "";
  const head = launched || focused ? [launched, focused].filter(Boolean).join(" ") : `Nothing to ${action}.`;
  return head + skipped + failedPart(report);
}

// The Dashboard's notice after "Open workspace". Windows that failed to
// launch are named as on the Workspace screen; windows left running are not.
export function openWorkspaceNotice(report: WorkspaceReport): string {
  const focused = focusedPart(report);
  const failed = failedPart(report);
  if (report.launched.length > 0) {
    return `Opened ${windows(report.launched.length)}.${focused ? ` ${focused}` : ""}${failed}`;
  }
  if (focused) return focused + failed;
  if (failed) return failed.slice(1);
  return "Nothing to open — add groups or activate standby slots.";
}
