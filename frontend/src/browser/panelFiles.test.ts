// @vitest-environment node
import { describe, expect, it, vi } from "vitest";

import { ActivityFlags } from "../activity";
import { ChatIntake } from "../chatIntake";
import { memoryStore } from "../storage";
import { fakeShell, settle, type Invocation } from "../testing";
import { BrowserPanelRuntime, type PanelDeps } from "./panel";
import type { ViewBounds } from "./viewSync";

const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const BOUNDS: ViewBounds = { x: 300, y: 80, width: 600, height: 500, viewportWidth: 1280 };

function decodeName(header: string): string {
  return new TextDecoder().decode(Uint8Array.from(atob(header), (c) => c.charCodeAt(0)));
}

function runtime(replies: Parameters<typeof fakeShell>[0] = {}, deps: Partial<PanelDeps> = {}) {
  const shell = fakeShell({
    browser_view_show: null,
    browser_view_close: null,
    browser_view_zoom: null,
    browser_capture: PNG,
    browser_download_decide: null,
    browser_download_save: (_a: unknown, i: Invocation) => ({ id: "d1", name: decodeName(i.headers["x-zelvo-default-name"]), marked: null }),
    set_renderer_activity: null,
    ...replies,
  });
  const toasts: Array<{ title: string; body?: string; action?: { label: string; run(): void } }> = [];
  const rt = new BrowserPanelRuntime({
    shell,
    local: memoryStore(),
    toast: (title, body, options) => toasts.push({ title, body, action: options?.action }),
    openExternal: () => undefined,
    now: () => new Date(2026, 2, 4, 5, 6, 7),
    ...deps,
  });
  return { rt, shell, toasts };
}

// A web tab whose view the panel has put on screen.
async function shownTab(rt: BrowserPanelRuntime, url: string): Promise<string> {
  const tabId = rt.addTab(url);
  const tab = rt.tab(tabId)!;
  rt.sync.update({ tabId, url, entryKey: tab.entryKey, zoom: 1, bounds: BOUNDS, covered: false });
  await rt.sync.whenIdle();
  expect(rt.sync.shown).toBe(tabId);
  return tabId;
}

describe("files the panel produces", () => {
  it("a screenshot goes to the chat when it can take one, and its Save saves it as a download", async () => {
    const chat = new ChatIntake();
    const taken: File[] = [];
    chat.register((files) => {
      taken.push(...files);
      return true;
    });
    const { rt, shell, toasts } = runtime({}, { chat });
    const tabId = await shownTab(rt, "http://127.0.0.1:8123/page");
    const name = await rt.screenshot(tabId);
    expect(name).toBe("Screenshot 127.0.0.1-8123 2026-03-04 05.06.07.png");
    expect(taken.map((f) => [f.name, f.type])).toEqual([[name, "image/png"]]);
    expect(new Uint8Array(await taken[0].arrayBuffer())).toEqual(PNG);
    expect(shell.calls).not.toContain("browser_download_save");
    expect(toasts.map((t) => [t.title, t.action?.label])).toEqual([["Screenshot added to chat", "Save"]]);

    toasts[0].action!.run();
    await vi.waitFor(() => expect(shell.calls).toContain("browser_download_save"));
    const save = shell.invocations.find((i) => i.command === "browser_download_save")!;
    expect(decodeName(save.headers["x-zelvo-default-name"])).toBe(name);
    expect(save.headers["x-zelvo-source"]).toBeUndefined();
    expect(save.body).toEqual(PNG);
  });

  it.each([
    ["no chat is on screen", false],
    ["the chat is busy sending", true],
  ])("a screenshot is saved as a download when %s", async (_case, chatMounted) => {
    const chat = new ChatIntake();
    if (chatMounted) chat.register(() => false);
    const { rt, shell, toasts } = runtime({}, { chat });
    const tabId = await shownTab(rt, "https://example.com/");
    await rt.screenshot(tabId);
    expect(shell.calls).toContain("browser_download_save");
    expect(toasts.map((t) => t.title)).toEqual(["Download complete"]);
  });

  it("Save page as… asks about the page's site like a download, then saves its HTML with its address", async () => {
    const html = "<!DOCTYPE html>\n<html><head><title>Harbour: lights</title></head><body>Quiet</body></html>";
    const { rt, shell } = runtime({
      browser_view_agent: { installed: true, result: { doc: "r1", url: "https://www.harbour.test/lights", title: "Harbour: lights", html } },
    });
    const tabId = await shownTab(rt, "https://www.harbour.test/lights");
    const saving = rt.savePage(tabId);
    await vi.waitFor(() => expect(rt.prompt).not.toBeNull());
    expect(rt.prompt).toMatchObject({ host: "harbour.test", name: "Harbour- lights.html", canRemember: true });
    expect(shell.argsOf("browser_view_agent")[0]).toEqual({ tabId, command: { op: { op: "page", cursor: false } } });
    expect(shell.calls).not.toContain("browser_download_save");
    rt.answerPrompt(true, false);
    await saving;
    const save = shell.invocations.find((i) => i.command === "browser_download_save")!;
    expect(decodeName(save.headers["x-zelvo-default-name"])).toBe("Harbour- lights.html");
    expect(save.headers["x-zelvo-source"]).toBe("https://www.harbour.test/lights");
    expect(save.headers["x-zelvo-ask"]).toBe("0");
    expect(new TextDecoder().decode(save.body!)).toBe(html);
    // It is a download of the panel's: its list holds it.
    expect(rt.downloads.history[0]).toMatchObject({ name: "Harbour- lights.html", downloadId: "d1" });
  });

  it("Save page as… refused for the site saves nothing", async () => {
    const { rt, shell } = runtime({ browser_view_agent: { installed: true, result: { doc: "r1", url: "https://x.test/", title: "", html: "<p>" } } });
    const tabId = await shownTab(rt, "https://x.test/");
    const saving = rt.savePage(tabId);
    await vi.waitFor(() => expect(rt.prompt).not.toBeNull());
    rt.answerPrompt(false, false);
    await saving;
    expect(shell.calls).not.toContain("browser_download_save");
  });
});

describe("browser downloads and quitting", () => {
  it("an allowed download that is still running holds up a quit until it ends", async () => {
    const { rt, shell } = runtime();
    rt.useActivity(new ActivityFlags(shell, { addEventListener: () => undefined, removeEventListener: () => undefined }));
    rt.setPrefs({ askBeforeDownloading: false });
    const tabId = await shownTab(rt, "https://files.test/");
    rt.downloads.onPrompt({ tabId, id: "p1", url: "https://files.test/big.bin", site: "https://files.test/", name: "big.bin" });
    await settle();
    expect(shell.argsOf("set_renderer_activity")).toEqual([{ kind: "downloads", active: true }]);
    rt.downloads.onFinished({ tabId, url: "https://files.test/big.bin", name: "big.bin", size: 9, done: true, success: true, downloadId: "r1", promptId: "p1" });
    await settle();
    expect(shell.argsOf("set_renderer_activity")).toEqual([
      { kind: "downloads", active: true },
      { kind: "downloads", active: false },
    ]);
  });
});

describe("find on a parked view", () => {
  it("takes the parked view's picture again after each find, so the marked match shows", async () => {
    const { rt, shell } = runtime({ browser_view_find: true });
    const tabId = await shownTab(rt, "https://example.com/");
    const tab = rt.tab(tabId)!;
    rt.sync.update({ tabId, url: tab.url, entryKey: tab.entryKey, zoom: 1, bounds: BOUNDS, covered: true });
    await rt.sync.whenIdle();
    expect(rt.sync.parked).toBe(tabId);
    const captures = () => shell.calls.filter((c) => c === "browser_capture").length;
    const before = captures();
    expect(await rt.find(tabId, "harbour")).toBe(true);
    await settle();
    expect(captures()).toBe(before + 1);
  });
});
