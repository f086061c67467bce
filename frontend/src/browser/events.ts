import type { ShellApi, Unlisten } from "../shell";
import type { BrowserDownloads, DownloadPromptEvent, FinishedDownloadEvent } from "./downloads";
import type { NewTabRequests, ViewSync } from "./viewSync";

// The shell's "zelvo-browser" event, routed to the panel's parts.
export const BROWSER_EVENT = "zelvo-browser";

export interface BrowserEventTargets {
  views: ViewSync;
  downloads: BrowserDownloads;
  newTabs: NewTabRequests;
  // The tab's kind, or null for a tab the page does not know.
  tabKind(tabId: string): "web" | "other" | null;
  entryKeyOf(tabId: string): string | null;
  // Loading flag, address, title and navigation buttons of the tab.
  updateTab(tabId: string, change: Record<string, unknown>): void;
}

type Payload = Record<string, unknown> & { kind?: unknown; tabId?: unknown };

export function routeBrowserEvent(t: BrowserEventTargets, payload: Payload): void {
  const kind = payload.kind;
  const tabId = typeof payload.tabId === "string" ? payload.tabId : "";
  switch (kind) {
    case "downloadPrompt":
      t.downloads.onPrompt(payload as unknown as DownloadPromptEvent);
      return;
    case "downloadCancelled":
      if (typeof payload.promptId === "string") t.downloads.onCancelled(payload.promptId);
      return;
    case "download":
      t.downloads.onFinished(payload as unknown as FinishedDownloadEvent);
      return;
  }
  const tabKind = t.tabKind(tabId);
  if (tabKind === null) return;
  if (kind === "failed") {
    t.views.onEvent({ kind, tabId, error: String(payload.error ?? "") }, t.entryKeyOf);
    return;
  }
  if (tabKind !== "web") return;
  const url = typeof payload.url === "string" ? payload.url : undefined;
  switch (kind) {
    case "load":
      t.views.onEvent({ kind, tabId, url, loading: payload.loading === true ? true : false }, t.entryKeyOf);
      t.updateTab(tabId, { loading: payload.loading === true, url });
      return;
    case "url":
      t.views.onEvent({ kind, tabId, url }, t.entryKeyOf);
      t.updateTab(tabId, { url });
      return;
    case "title":
      t.views.onEvent({ kind, tabId, title: String(payload.title ?? "") }, t.entryKeyOf);
      t.updateTab(tabId, { title: String(payload.title ?? "") });
      return;
    case "history": {
      const icon = typeof payload.icon === "string" ? payload.icon : null;
      t.views.onEvent({ kind, tabId, icon }, t.entryKeyOf);
      t.updateTab(tabId, { canGoBack: payload.canGoBack === true, canGoForward: payload.canGoForward === true, icon });
      return;
    }
    case "newTab":
      if (url) t.newTabs.newTab(tabId, url);
      return;
    case "refused":
      if (url) t.newTabs.refused(tabId, url);
      return;
    case "external":
      if (url) t.newTabs.external(tabId, url);
      return;
  }
}

// Made once, for the page's life.
export async function listenBrowserEvents(shell: ShellApi, targets: BrowserEventTargets): Promise<Unlisten> {
  return Promise.resolve(
    shell.listen<Payload>(BROWSER_EVENT, (e) => {
      if (e.payload && typeof e.payload === "object") routeBrowserEvent(targets, e.payload);
    }),
  );
}
