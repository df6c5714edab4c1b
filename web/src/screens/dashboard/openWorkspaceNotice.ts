import type { WorkspaceReport } from "../../data/types";

// The Dashboard's notice after "Open workspace".
export function openWorkspaceNotice(report: WorkspaceReport): string {
  const focused = report.focusedExisting.length;
  const focus = focused > 0 ? ` Focused ${focused} already-open ${focused === 1 ? "window" : "windows"}.` : "";
  const launched = report.launched.length;
  if (launched > 0) return `Opened ${launched} ${launched === 1 ? "window" : "windows"}.${focus}`;
  if (focus) return focus.slice(1);
  return "Nothing to open — add groups or activate standby slots.";
}
