// @vitest-environment node
// Pure page logic: no document needed.
import { afterEach, describe, expect, it, vi } from "vitest";

import { fakeShell, settle } from "../testing";
import { deferred } from "../timing";
import { NewTabRequests, ViewSync, nativeErrorText, type DesiredView, type PanelTab } from "./viewSync";

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47]);
const bounds = (x = 10) => ({ x, y: 40, width: 600, height: 400, viewportWidth: 1200 });

function panel(replies: Record<string, unknown> = {}) {
  const shell = fakeShell({
    browser_view_show: null,
    browser_view_close: null,
    browser_view_navigate: null,
    browser_view_zoom: null,
    browser_capture: PNG,
    ...replies,
  });
  const tabs: PanelTab[] = [];
  let active: string | null = null;
  const errors: Record<string, string> = {};
  const remembered: Record<string, string | undefined> = {};
  const snapshots: Array<string | null> = [];
  let resyncs = 0;
  const sync = new ViewSync(shell, {
    tabs: () => tabs,
    activeTabId: () => active,
    setNativeError: (t, text) => (errors[t] = text),
    rememberPage: (t, page) => (remembered[t] = page.url),
    setSnapshot: (t) => snapshots.push(t),
    requestResync: () => resyncs++,
  });
  const want = (tabId: string, extra: Partial<DesiredView> = {}): DesiredView => ({
    tabId,
    url: `https://${tabId}.test/`,
    entryKey: `${tabId}-1`,
    zoom: 1,
    bounds: bounds(),
    covered: false,
    ...extra,
  });
  const step = async (state: DesiredView | null) => {
    if (state && !tabs.some((t) => t.id === state.tabId)) tabs.push({ id: state.tabId, isWeb: true });
    if (state) active = state.tabId;
    sync.update(state);
    await settle();
    await sync.whenIdle();
  };
  return { shell, tabs, sync, want, step, errors, remembered, snapshots, resyncs: () => resyncs };
}

const calls = (shell: ReturnType<typeof fakeShell>) =>
  shell.invocations.map((i) => `${i.command} ${JSON.stringify(i.args)}`);

afterEach(() => vi.useRealTimers());

describe("showing and parking", () => {
  it("a menu over the page parks the view behind its snapshot; closing it shows the view again without navigating", async () => {
    const p = panel();
    await p.step(p.want("a"));
    await p.step(p.want("a", { covered: true }));
    await p.step(p.want("a"));
    expect(calls(p.shell)).toEqual([
      `browser_view_show {"tabId":"a","url":"https://a.test/","bounds":${JSON.stringify(bounds())}}`,
      `browser_capture {"tabId":"a"}`,
      `browser_view_show {"tabId":"a","bounds":${JSON.stringify(bounds())},"parked":true}`,
      `browser_view_show {"tabId":"a","url":"https://a.test/","bounds":${JSON.stringify(bounds())}}`,
    ]);
    expect(p.sync.shown).toBe("a");
    expect(p.sync.parked).toBeNull();
    expect(p.snapshots).toContain("a");
    expect(p.snapshots.at(-1)).toBeNull();
  });

  it("a switch, under a cover, to a tab whose view exists but is hidden shows that view and parks it", async () => {
    const p = panel();
    await p.step(p.want("a"));
    await p.step(p.want("b"));
    // Back to a: its view exists but is hidden, and a menu is open.
    await p.step(p.want("a", { covered: true }));
    expect(calls(p.shell).slice(2)).toEqual([
      `browser_view_show {"tabId":"a","url":"https://a.test/","bounds":${JSON.stringify(bounds())}}`,
      `browser_capture {"tabId":"a"}`,
      `browser_view_show {"tabId":"a","bounds":${JSON.stringify(bounds())},"parked":true}`,
    ]);
    expect(p.sync.parked).toBe("a");
    expect(p.sync.shown).toBeNull();
  });

  it("an unchanged state sends nothing", async () => {
    const p = panel();
    await p.step(p.want("a"));
    await p.step(p.want("a"));
    expect(p.shell.calls).toEqual(["browser_view_show"]);
  });

  it("a snapshot slower than 250 ms is retried three times, then the view stays shown", async () => {
    vi.useFakeTimers();
    const p = panel({ browser_capture: () => new Promise(() => undefined) });
    p.tabs.push({ id: "a", isWeb: true });
    const run = async (state: DesiredView) => {
      p.sync.update(state);
      await vi.advanceTimersByTimeAsync(300);
    };
    await run(p.want("a"));
    const covered = p.want("a", { covered: true });
    await run(covered);
    // Each forced recomputation brings the same covered state again.
    for (let i = 0; i < 5; i++) await run(covered);
    expect(p.shell.calls.filter((c) => c === "browser_capture")).toHaveLength(4);
    expect(p.resyncs()).toBe(3);
    expect(p.shell.invocations.some((i) => i.args?.parked === true)).toBe(false);
    expect(p.sync.shown).toBe("a");
  });

  it("moved bounds of a parked view are sent parked and the snapshot taken again", async () => {
    const p = panel();
    await p.step(p.want("a"));
    await p.step(p.want("a", { covered: true }));
    await p.step(p.want("a", { covered: true, bounds: bounds(30) }));
    expect(p.shell.calls.slice(-2)).toEqual(["browser_view_show", "browser_capture"]);
    expect(p.shell.invocations.at(-2)!.args).toEqual({ tabId: "a", bounds: bounds(30), parked: true });
  });

  it("an entry change navigates the existing view and resends the zoom", async () => {
    const p = panel();
    await p.step(p.want("a", { zoom: 1.25 }));
    await p.step(p.want("a", { zoom: 1.25, entryKey: "a-2", url: "https://a.test/2" }));
    expect(p.shell.calls).toEqual([
      "browser_view_show",
      "browser_view_zoom",
      "browser_view_show",
      "browser_view_navigate",
      "browser_view_zoom",
    ]);
  });

  it("a refused show marks the tab in the panel's words", async () => {
    const p = panel({
      browser_view_show: () => {
        throw "Only public web addresses can open here";
      },
    });
    await p.step(p.want("a"));
    expect(p.errors.a).toBe("This address can't open in the browser panel. It only opens public websites.");
  });
});

describe("eviction and keep-alive", () => {
  it("the fifth shown tab closes the least recently shown view that is not kept alive", async () => {
    const p = panel();
    await p.step(p.want("k"));
    p.sync.keepAlive("k");
    for (const t of ["a", "b", "c", "d"]) await p.step(p.want(t));
    expect(p.shell.calls).not.toContain("browser_view_close");
    await p.step(p.want("e"));
    expect(p.shell.argsOf("browser_view_close")).toEqual([{ tabId: "a", forgetLocal: true }]);
    expect([...p.sync.views.keys()].sort()).toEqual(["b", "c", "d", "e", "k"]);
  });

  it("a closed tab's view is closed", async () => {
    const p = panel();
    await p.step(p.want("a"));
    p.tabs.splice(0);
    await p.step(null);
    expect(p.shell.argsOf("browser_view_close")).toEqual([{ tabId: "a", forgetLocal: true }]);
  });

  it("the fourth kept-alive tab pushes out the oldest, whose view closes", async () => {
    const p = panel();
    await p.step(p.want("a"));
    await p.step(p.want("b"));
    for (const t of ["a", "x", "y", "z"]) p.sync.keepAlive(t);
    expect(p.sync.keptAlive).toEqual(["x", "y", "z"]);
    expect(p.shell.argsOf("browser_view_close")).toEqual([{ tabId: "a", forgetLocal: true }]);
  });

  it("the address reported by a url event is where a recreated view opens", async () => {
    const p = panel();
    await p.step(p.want("a"));
    p.sync.onEvent({ kind: "url", tabId: "a", url: "https://a.test/deeper" }, () => "a-1");
    p.sync.closeView("a");
    expect(p.remembered.a).toBe("https://a.test/deeper");
    // The page copies it into the tab, so the next desired state carries it.
    await p.step(p.want("a", { url: p.remembered.a! }));
    expect(p.shell.argsOf("browser_view_show").at(-1)).toMatchObject({ url: "https://a.test/deeper" });
  });

  it("a granted local tab keeps its local data while it still shows that origin", async () => {
    const p = panel();
    await p.step(p.want("l", { url: "http://localhost:3000/" }));
    p.sync.granted.set("l", "http://localhost:3000");
    p.sync.onEvent({ kind: "url", tabId: "l", url: "http://localhost:3000/x" }, () => "l-1");
    p.sync.closeView("l");
    expect(p.shell.argsOf("browser_view_close")).toEqual([{ tabId: "l", forgetLocal: false }]);
  });
});

describe("background views for the agent", () => {
  it("a kept-alive tab without a view gets one in the background at the last bounds; the wait sees it; release closes it", async () => {
    const p = panel({ browser_view_open_background: null });
    await p.step(p.want("a"));
    p.tabs.push({ id: "b", isWeb: true, url: "https://b.test/", entryKey: "b-1" });
    p.sync.keepAlive("b");
    const waited = p.sync.waitForView("b", 1_000);
    await p.sync.prepareBackground();
    expect(await waited).toBe(true);
    expect(p.shell.argsOf("browser_view_open_background")).toEqual([{ tabId: "b", url: "https://b.test/", bounds: bounds() }]);
    // Already on its entry: nothing more is sent.
    await p.sync.prepareBackground();
    expect(p.shell.calls.filter((c) => c === "browser_view_open_background")).toHaveLength(1);
    // A new entry moves the existing view.
    p.tabs[1] = { ...p.tabs[1], url: "https://b.test/2", entryKey: "b-2" };
    await p.sync.prepareBackground();
    expect(p.shell.argsOf("browser_view_navigate")).toEqual([{ tabId: "b", url: "https://b.test/2" }]);
    p.sync.release("b");
    expect(p.shell.argsOf("browser_view_close")).toEqual([{ tabId: "b", forgetLocal: true }]);
  });

  it("a refused background view marks the tab and leaves the list; the wait gives up", async () => {
    vi.useFakeTimers();
    const p = panel({
      browser_view_open_background: () => {
        throw "This address belongs to local addresses";
      },
    });
    p.tabs.push({ id: "b", isWeb: true, url: "http://10.0.0.1/", entryKey: "b-1" });
    p.sync.keepAlive("b");
    await p.sync.prepareBackground();
    expect(p.errors.b).toBe("This local address can't open here. Type it in the address bar to open it.");
    expect(p.sync.keptAlive).toEqual([]);
    const waited = p.sync.waitForView("b");
    await vi.advanceTimersByTimeAsync(5_100);
    expect(await waited).toBe(false);
  });
});

describe("generation guard", () => {
  it("closes a view whose show returns after the panel was unmounted", async () => {
    const reply = deferred<null>();
    const p = panel({ browser_view_show: () => reply.promise });
    p.tabs.push({ id: "a", isWeb: true });
    p.sync.update(p.want("a"));
    await settle();
    p.sync.unmount();
    reply.resolve(null);
    await settle();
    await p.sync.whenIdle();
    expect(p.shell.argsOf("browser_view_close")).toEqual([{ tabId: "a", forgetLocal: true }]);
    expect(p.sync.views.size).toBe(0);
    expect(p.sync.shown).toBeNull();
  });
});

describe("new tabs from pages", () => {
  it("three new tabs in a minute open; the fourth asks, and at most once a second", () => {
    let now = 0;
    const opened: string[] = [];
    const asked: Array<[string, () => void]> = [];
    const requests = new NewTabRequests({
      openTab: (url) => opened.push(url),
      openExternal: () => undefined,
      ask: (message, onOpen) => asked.push([message, onOpen]),
      tabAddress: () => "https://news.test:8443/a",
      now: () => now,
    });
    for (const n of [1, 2, 3]) {
      requests.newTab("t", `https://x.test/${n}`);
      now += 10_000;
    }
    requests.newTab("t", "https://x.test/4");
    requests.newTab("t", "https://x.test/5");
    expect(opened).toEqual(["https://x.test/1", "https://x.test/2", "https://x.test/3"]);
    expect(asked.map(([m]) => m)).toEqual(["news.test:8443 wants to open https://x.test/4"]);
    asked[0][1]();
    expect(opened.at(-1)).toBe("https://x.test/4");
    // A minute after the first, one slot is free again.
    now = 60_000;
    requests.newTab("t", "https://x.test/6");
    expect(opened.at(-1)).toBe("https://x.test/6");
  });
});

describe("native error texts", () => {
  it.each([
    ["Only public web addresses", "This address can't open in the browser panel. It only opens public websites."],
    ["Refused: local addresses need a grant", "This local address can't open here. Type it in the address bar to open it."],
    ["That is Zelvo's own address", "This is Yarv Bot's own address, so it can't open in the browser panel."],
    ["Yarv Bot's own page", "This is Yarv Bot's own address, so it can't open in the browser panel."],
    ["connection reset", "connection reset"],
  ])("%s", (text, shown) => {
    expect(nativeErrorText(text)).toBe(shown);
  });
});
