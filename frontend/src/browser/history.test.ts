import { describe, expect, it } from "vitest";

import { switchAccount } from "../auth/account";
import { memoryRouter } from "../router";
import { createServices } from "../services";
import { KEYS, memoryStore } from "../storage";
import { fakeShell, settle } from "../testing";
import { BrowserHistory, cutName, HISTORY_MAX_ICONS, pruneVisits, type Visit } from "./history";
import { BROWSER_PREFS_KEY, BrowserPanelRuntime } from "./panel";

const DAY = 86_400_000;
const NOW = Date.UTC(2026, 11, 16, 12);

function runtime(local = memoryStore()) {
  const shell = fakeShell({
    browser_view_supported: true,
    browser_view_layered: false,
    browser_download_decide: null,
    browser_download_forget: null,
  });
  const toasts: string[] = [];
  const rt = new BrowserPanelRuntime({
    shell,
    local,
    toast: (title) => toasts.push(title),
    openExternal: () => undefined,
    now: () => new Date(NOW),
  });
  return { rt, shell, local, toasts };
}

describe("browser history store", () => {
  it.each([
    ["the owner (no marker)", null, "zelvo_browser_history", "zelvo_browser_download_sites"],
    ["the owner by name", "zelvo-ai", "zelvo_browser_history", "zelvo_browser_download_sites"],
    ["another account", "bob", "zelvo_browser_history:bob", "zelvo_browser_download_sites:bob"],
  ])("keeps the lists of %s under their own keys", async (_label, account, historyKey, sitesKey) => {
    const local = memoryStore();
    if (account) local.set(KEYS.account, account);
    const { rt, shell } = runtime(local);
    await rt.start();
    const tabId = rt.addTab("https://files.test/");
    shell.emit("zelvo-browser", { kind: "load", tabId, url: "https://files.test/", loading: false });
    shell.emit("zelvo-browser", { kind: "downloadPrompt", tabId, id: "p1", url: "https://files.test/a.pdf", name: "a.pdf" });
    rt.answerPrompt(true, true);
    shell.emit("zelvo-browser", {
      kind: "download", tabId, url: "https://files.test/a.pdf", name: "a.pdf", size: 3, done: true, success: true,
      downloadId: "d1", marked: true, promptId: "p1",
    });
    await settle();
    const keys = local.keys().filter((k) => k.startsWith("zelvo_browser_"));
    expect(keys.sort()).toEqual([historyKey, sitesKey].sort());
    expect(JSON.parse(local.get(sitesKey)!)).toEqual({ "https://files.test": "allow" });
    const stored = JSON.parse(local.get(historyKey)!);
    expect(stored.visits.map((v: Visit) => v.url)).toEqual(["https://files.test/"]);
    expect(stored.downloads).toEqual([{ name: "a.pdf", url: "https://files.test/a.pdf", size: 3, downloadId: "d1" }]);
    // The list comes back with the next page load.
    expect(runtime(local).rt.downloads.history.map((d) => d.downloadId)).toEqual(["d1"]);
  });

  it("prunes visits by the retention (0 keeps them forever)", () => {
    const visits: Visit[] = [0.5, 2, 8, 31, 400].map((days) => ({ url: `https://d${days}.test/`, title: "", at: NOW - days * DAY }));
    const kept = (retention: number) => pruneVisits(visits, retention, NOW).map((v) => v.at);
    expect(kept(0)).toHaveLength(5);
    expect(kept(90)).toHaveLength(4);
    expect(kept(30)).toHaveLength(3);
    expect(kept(7)).toHaveLength(2);
    expect(kept(1)).toHaveLength(1);

    // Stored visits are pruned when the panel starts and when a visit is recorded.
    const local = memoryStore();
    local.set("zelvo_browser_history", JSON.stringify({ visits, downloads: [] }));
    local.set(BROWSER_PREFS_KEY, JSON.stringify({ historyRetentionDays: 7 }));
    const { rt } = runtime(local);
    expect(rt.history.visits()).toHaveLength(2);
    new BrowserHistory(local, () => NOW + 2 * DAY).recordVisit("https://new.test/", "New", 1);
    expect(rt.history.visits().map((v) => v.url)).toEqual(["https://new.test/"]);
  });

  it("records a visit when loading ends and updates it with the title, unless history is off or the tab is temporary", async () => {
    const { rt, shell, local } = runtime();
    await rt.start();
    const tabId = rt.addTab("https://news.test/");
    shell.emit("zelvo-browser", { kind: "load", tabId, url: "https://news.test/a", loading: true });
    expect(rt.history.visits()).toEqual([]);
    shell.emit("zelvo-browser", { kind: "load", tabId, url: "https://news.test/a", loading: false });
    expect(rt.history.visits()).toEqual([{ url: "https://news.test/a", title: "news.test", at: NOW }]);
    shell.emit("zelvo-browser", { kind: "title", tabId, title: "Today's news" });
    expect(rt.history.visits()).toEqual([{ url: "https://news.test/a", title: "Today's news", at: NOW }]);

    const temporary = rt.addTab("https://secret.test/", { temporary: true });
    shell.emit("zelvo-browser", { kind: "load", tabId: temporary, url: "https://secret.test/", loading: false });
    local.set(BROWSER_PREFS_KEY, JSON.stringify({ saveHistory: false }));
    shell.emit("zelvo-browser", { kind: "load", tabId, url: "https://news.test/b", loading: false });
    expect(rt.history.visits().map((v) => v.url)).toEqual(["https://news.test/a"]);
  });

  it("starts new tabs at the default zoom", () => {
    const local = memoryStore();
    local.set(BROWSER_PREFS_KEY, JSON.stringify({ defaultZoom: 1.25 }));
    const { rt } = runtime(local);
    expect(rt.tab(rt.addTab("https://z.test/"))!.zoom).toBe(1.25);
  });

  it("cuts long names keeping a short extension", () => {
    expect(cutName(`${"a".repeat(300)}.pdf`)).toBe(`${"a".repeat(196)}.pdf`);
    expect(cutName(`${"a".repeat(300)}.${"x".repeat(40)}`)).toHaveLength(200);
    expect(cutName("short.txt")).toBe("short.txt");
  });

  it("forgets the download records of the list when the account changes", async () => {
    const local = memoryStore();
    local.set("zelvo_browser_history", JSON.stringify({ visits: [], downloads: [{ name: "a", url: "", downloadId: 7 }] }));
    const shell = fakeShell({ browser_download_forget: null, browser_view_supported: false });
    // The page's services register the lists' clean-up; the login page
    // switches the account without them.
    createServices({ insideShell: true, shell, router: memoryRouter("/chat"), local, session: memoryStore() });
    await switchAccount({ local, session: memoryStore(), shell, reloadAt: () => undefined }, "bob", "/");
    expect(shell.argsOf("browser_download_forget")).toEqual([{ ids: [7] }]);
    expect(local.get("zelvo_browser_history")).toBeNull();
  });

  it.each([
    ["succeeds", null, "Browsing data cleared", 0],
    ["fails", () => Promise.reject("busy"), "Couldn't clear site data. Try again.", 1],
  ])("clearing browsing data empties both lists and, when the shell %s, reports it", async (_label, reply, toast, viewsLeft) => {
    const local = memoryStore();
    local.set(
      "zelvo_browser_history",
      JSON.stringify({ visits: [{ url: "https://a.test/", title: "A", at: NOW }], downloads: [{ name: "a", url: "", downloadId: "d1" }] }),
    );
    const { rt, shell, toasts } = runtime(local);
    shell.reply("browser_view_clear_data", reply);
    rt.sync.views.set("t1", "t1-1");
    await rt.clearBrowsingData();
    expect(shell.argsOf("browser_download_forget")).toEqual([{ ids: ["d1"] }]);
    expect(rt.downloads.history).toEqual([]);
    expect(rt.history.visits()).toEqual([]);
    expect(local.get("zelvo_browser_history")).toBeNull();
    expect(shell.argsOf("browser_view_clear_data")).toEqual([{ closeViews: true }]);
    expect(rt.sync.views.size).toBe(viewsLeft);
    expect(toasts).toEqual([toast]);
  });

  it.each([
    ["a web page's icon", "https://news.test/a", "https://news.test/favicon.ico", [{ site: "https://news.test", icon: "https://news.test/favicon.ico", at: NOW }]],
    ["an icon on another host", "http://news.test:8080/", "https://cdn.test/i.png", [{ site: "http://news.test:8080", icon: "https://cdn.test/i.png", at: NOW }]],
    ["a page that is no web page", "about:blank", "https://news.test/favicon.ico", []],
    ["an icon that is no web address", "https://news.test/", "data:image/png;base64,AAAA", []],
    ["an icon address over 2,048 characters", "https://news.test/", `https://news.test/${"i".repeat(2_040)}`, []],
  ])("the site icon of %s", (_what, page, icon, expected) => {
    const store = new BrowserHistory(memoryStore(), () => NOW);
    store.recordIcon(page, icon, 0);
    expect(store.siteIcons()).toEqual(expected);
  });

  it("keeps one icon per site, the newest 300 sites, and prunes and clears them with the visits", () => {
    const local = memoryStore();
    let now = NOW - 10 * DAY;
    const store = new BrowserHistory(local, () => now);
    for (let i = 0; i < HISTORY_MAX_ICONS + 5; i++) {
      store.recordIcon(`https://s${i}.test/`, `https://s${i}.test/favicon.ico`, 0);
      now += 1_000;
    }
    now = NOW;
    store.recordIcon("https://s10.test/page", "https://s10.test/new.png", 0);
    const icons = store.siteIcons();
    expect(icons).toHaveLength(HISTORY_MAX_ICONS);
    expect(icons[0]).toEqual({ site: "https://s10.test", icon: "https://s10.test/new.png", at: NOW });
    expect(icons.filter((i) => i.site === "https://s10.test")).toHaveLength(1);
    expect(icons.at(-1)!.site).toBe("https://s5.test");

    store.prune(7);
    expect(store.siteIcons().map((i) => i.site)).toEqual(["https://s10.test"]);
    store.clear();
    expect(store.siteIcons()).toEqual([]);
  });

  it("records a tab's icon under the same rules as its visits", async () => {
    const { rt, shell, local } = runtime();
    await rt.start();
    const tabId = rt.addTab("https://news.test/");
    shell.emit("zelvo-browser", { kind: "load", tabId, url: "https://news.test/a", loading: false });
    shell.emit("zelvo-browser", { kind: "history", tabId, canGoBack: false, canGoForward: false, icon: "https://news.test/i.png" });
    expect(rt.tab(tabId)!.icon).toBe("https://news.test/i.png");
    expect(rt.history.siteIcons()).toEqual([{ site: "https://news.test", icon: "https://news.test/i.png", at: NOW }]);

    const temporary = rt.addTab("https://secret.test/", { temporary: true });
    shell.emit("zelvo-browser", { kind: "load", tabId: temporary, url: "https://secret.test/", loading: false });
    shell.emit("zelvo-browser", { kind: "history", tabId: temporary, canGoBack: false, canGoForward: false, icon: "https://secret.test/i.png" });
    local.set(BROWSER_PREFS_KEY, JSON.stringify({ saveHistory: false }));
    const other = rt.addTab("https://other.test/");
    shell.emit("zelvo-browser", { kind: "load", tabId: other, url: "https://other.test/", loading: false });
    shell.emit("zelvo-browser", { kind: "history", tabId: other, canGoBack: false, canGoForward: false, icon: "https://other.test/i.png" });
    expect(rt.history.siteIcons().map((i) => i.site)).toEqual(["https://news.test"]);
  });
});
