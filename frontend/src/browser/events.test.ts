// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { memoryStore } from "../storage";
import { fakeShell } from "../testing";
import { BrowserDownloads } from "./downloads";
import { listenBrowserEvents } from "./events";
import { NewTabRequests, ViewSync } from "./viewSync";

describe("browser events", () => {
  it("routes by kind: downloads from any tab, failures for known tabs, the rest only for web tabs", async () => {
    const shell = fakeShell({ browser_view_show: null, browser_view_close: null, browser_download_decide: null });
    const errors: Record<string, string> = {};
    const updates: string[] = [];
    const opened: string[] = [];
    const kinds: Record<string, "web" | "other"> = { w: "web", f: "other" };
    const views = new ViewSync(shell, {
      tabs: () => [],
      activeTabId: () => null,
      setNativeError: (t, text) => (errors[t] = text),
      rememberPage: () => undefined,
      setSnapshot: () => undefined,
      requestResync: () => undefined,
    });
    const downloads = new BrowserDownloads({
      shell,
      local: memoryStore(),
      runnable: [],
      prefs: () => ({ askWhereToSave: false, askBeforeDownloading: false, saveDownloadHistory: true }),
      tab: () => null,
      created: () => false,
      toast: () => undefined,
      showPrompt: () => undefined,
      popoverShowing: () => false,
    });
    const newTabs = new NewTabRequests({
      openTab: (url) => opened.push(url),
      openExternal: () => undefined,
      ask: () => undefined,
      tabAddress: () => "https://w.test/",
    });
    await listenBrowserEvents(shell, {
      views,
      downloads,
      newTabs,
      tabKind: (id) => kinds[id] ?? null,
      entryKeyOf: () => "e",
      updateTab: (id, change) => updates.push(`${id} ${JSON.stringify(change)}`),
    });
    shell.emit("zelvo-browser", { kind: "title", tabId: "nobody", title: "x" });
    shell.emit("zelvo-browser", { kind: "title", tabId: "f", title: "x" });
    shell.emit("zelvo-browser", { kind: "url", tabId: "w", url: "https://w.test/2" });
    shell.emit("zelvo-browser", { kind: "newTab", tabId: "w", url: "https://n.test/" });
    shell.emit("zelvo-browser", { kind: "failed", tabId: "f", error: "Only public web pages" });
    shell.emit("zelvo-browser", { kind: "downloadPrompt", tabId: "nobody", id: "p", url: "https://x/", name: "a" });
    expect(updates).toEqual(['w {"url":"https://w.test/2"}']);
    expect(opened).toEqual(["https://n.test/"]);
    expect(errors.f).toBe("This address can't open in the browser panel. It only opens public websites.");
    expect(views.addressFor("w", "e", "https://w.test/")).toBe("https://w.test/2");
    expect(shell.argsOf("browser_download_decide")).toEqual([{ id: "p", allow: false, ask: false }]);
  });
});
