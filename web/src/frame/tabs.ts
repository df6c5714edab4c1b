// The five tabs, in order; a tab's label is its identity.
export const TABS = ["Dashboard", "Workspace", "Reports", "AI Assistance", "Settings"] as const;

export type Tab = (typeof TABS)[number];
