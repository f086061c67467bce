import type { LoginMode } from "../auth/session";

export const SETTINGS_TABS = [
  "General",
  "Profile",
  "Appearance",
  "System",
  "Chat",
  "Security",
  "API",
  "Remote & LAN",
  "Connections",
  "Accounts",
  "Agents",
  "Voice",
  "Browser",
  "Shortcuts",
  "Data",
  "Library",
  "Logs",
  "About",
] as const;

export type SettingsTab = (typeof SETTINGS_TABS)[number];

const OWNER_ONLY: ReadonlySet<SettingsTab> = new Set(["Accounts", "System", "Remote & LAN", "Agents", "Logs"]);

// The tabs this account sees: some only the owner, and accounts only when
// the backend has accounts at all.
export function visibleTabs(owner: boolean, loginMode: LoginMode | null): SettingsTab[] {
  return SETTINGS_TABS.filter((tab) => {
    if (OWNER_ONLY.has(tab) && !owner) return false;
    if (tab === "Accounts" && loginMode === "single") return false;
    return true;
  });
}

export function resolveTab(requested: string | null | undefined, visible: readonly SettingsTab[]): SettingsTab {
  return visible.find((tab) => tab === requested) ?? "General";
}
