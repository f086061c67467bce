import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { memoryRouter } from "../router";
import { createServices, ServicesContext } from "../services";
import { memoryStore } from "../storage";
import { fakeShell, settle } from "../testing";
import BrowserDock from "./BrowserPanel";
import { BrowserPanelRuntime } from "./panel";

// The panel as the page draws it, over a stand-in shell. The layout is made
// up: the page container and its placeholder sit at fixed rectangles.
const PAGE = { left: 300, top: 80, right: 900, bottom: 580 };
const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// The frame the dock sits in (a test may set its width) and its sidebar.
let frameWidth = 960;

function rectOf(el: Element): DOMRect {
  const r =
    el.hasAttribute("data-native-page") || el.classList.contains("browser-page")
      ? PAGE
      : el.getAttribute("role") === "dialog"
        ? { left: 400, top: 100, right: 700, bottom: 300 }
        : el.classList.contains("app")
          ? { left: 0, top: 0, right: frameWidth, bottom: 600 }
          : el.classList.contains("sidebar")
            ? { left: 0, top: 0, right: 200, bottom: 600 }
            : { left: 0, top: 0, right: 0, bottom: 0 };
  return { ...r, x: r.left, y: r.top, width: r.right - r.left, height: r.bottom - r.top, toJSON: () => r } as DOMRect;
}

beforeEach(() => {
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    return rectOf(this);
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function mount(replies: Record<string, unknown> = {}, inFrame = false) {
  const shell = fakeShell({
    browser_view_supported: true,
    browser_view_layered: false,
    browser_view_show: null,
    browser_view_close: null,
    browser_view_grant: null,
    browser_view_input: null,
    browser_view_find: true,
    browser_capture: PNG,
    browser_download_decide: null,
    browser_download_save: (_a: unknown, i: { headers: Record<string, string> }) => ({
      id: "d1",
      name: decodeName(i.headers["x-zelvo-default-name"]),
      marked: null,
    }),
    ...replies,
  });
  const local = memoryStore();
  const services = createServices({ insideShell: true, shell, router: memoryRouter("/chat"), local, session: memoryStore() });
  const rt = new BrowserPanelRuntime({ shell, local, toast: (title, body) => services.toasts.show(title, body), openExternal: () => undefined });
  const dock = <BrowserDock runtime={rt} />;
  render(
    <ServicesContext.Provider value={services}>
      {inFrame ? (
        <div className="app">
          <nav className="sidebar" />
          <main className="content" />
          {dock}
        </div>
      ) : (
        dock
      )}
    </ServicesContext.Provider>,
  );
  return { shell, rt, services };
}

function decodeName(header: string): string {
  return new TextDecoder().decode(Uint8Array.from(atob(header), (c) => c.charCodeAt(0)));
}

async function openAt(address: string) {
  fireEvent.click(screen.getByRole("button", { name: "Open browser" }));
  const input = await screen.findByRole("textbox", { name: "Address" });
  fireEvent.change(input, { target: { value: address } });
  fireEvent.submit(input.closest("form")!);
}

describe("the browser panel", () => {
  it("grants a typed local address before showing its view at the placeholder's bounds; closing the tab forgets its local data", async () => {
    const { shell, rt } = mount();
    await openAt("localhost:3000");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    const tabId = rt.activeId!;
    const grant = shell.calls.indexOf("browser_view_grant");
    expect(grant).toBeGreaterThanOrEqual(0);
    expect(grant).toBeLessThan(shell.calls.indexOf("browser_view_show"));
    expect(shell.argsOf("browser_view_grant")).toEqual([{ tabId, url: "http://localhost:3000" }]);
    expect(shell.argsOf("browser_view_show")[0]).toEqual({
      tabId,
      url: "http://localhost:3000",
      bounds: { x: 300, y: 80, width: 600, height: 500, viewportWidth: window.innerWidth },
    });
    // A new view passes through about:blank, and the page stays on the
    // granted origin: neither loses the grant; closing the tab drops it.
    act(() => {
      shell.emit("zelvo-browser", { kind: "url", tabId, url: "about:blank" });
      shell.emit("zelvo-browser", { kind: "url", tabId, url: "http://localhost:3000/docs" });
    });
    expect(shell.calls).not.toContain("browser_view_close");
    fireEvent.click(screen.getByRole("button", { name: "Close tab" }));
    expect(shell.argsOf("browser_view_close")).toEqual([{ tabId, forgetLocal: true }]);
  });

  it("moves a tab between a granted local page and the public web in its own view, whatever the views report meanwhile", async () => {
    const { shell, rt } = mount();
    await openAt("localhost:3000");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    const tabId = rt.activeId!;
    const typeAddress = async (text: string) => {
      const input = screen.getByRole("textbox", { name: "Address" });
      fireEvent.change(input, { target: { value: text } });
      fireEvent.submit(input.closest("form")!);
      await act(settle);
    };
    act(() => shell.emit("zelvo-browser", { kind: "load", tabId, url: "http://localhost:3000/", loading: false }));

    // To the public web: the shell makes the tab's view anew, and that
    // view's first report is the move itself, not a page leaving its grant.
    await typeAddress("example.com");
    await waitFor(() => expect(shell.argsOf("browser_view_navigate")).toEqual([{ tabId, url: "https://example.com" }]));
    act(() => shell.emit("zelvo-browser", { kind: "load", tabId, url: "https://example.com/", loading: true }));
    await act(settle);
    expect(shell.calls).not.toContain("browser_view_close");
    expect(rt.sync.granted.has(tabId)).toBe(false);

    // And back: the public view's late report keeps the new grant and the view.
    await typeAddress("localhost:3000/docs");
    await waitFor(() => expect(shell.argsOf("browser_view_navigate")).toHaveLength(2));
    act(() => shell.emit("zelvo-browser", { kind: "url", tabId, url: "https://example.com/" }));
    await act(settle);
    expect(shell.calls).not.toContain("browser_view_close");
    expect(rt.sync.granted.get(tabId)).toBe("http://localhost:3000");
  });

  it("names a screenshot after the host and the local time and saves it as a download", async () => {
    const { shell } = mount();
    await openAt("http://127.0.0.1:8123/page");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 2, 4, 5, 6, 7));
    fireEvent.click(screen.getByRole("button", { name: "Screenshot" }));
    await waitFor(() => expect(shell.calls).toContain("browser_download_save"));
    const save = shell.invocations.find((i) => i.command === "browser_download_save")!;
    expect(decodeName(save.headers["x-zelvo-default-name"])).toBe("Screenshot 127.0.0.1-8123 2026-03-04 05.06.07.png");
    expect(save.headers["x-zelvo-ask"]).toBe("0");
    expect(save.body).toEqual(PNG);
  });

  it("asks about a download over the page, parks the view meanwhile, and settles the site's queued prompts when remembered", async () => {
    const { shell, rt } = mount();
    await openAt("example.com");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    const tabId = rt.activeId!;
    act(() => {
      shell.emit("zelvo-browser", { kind: "downloadPrompt", tabId, id: "p1", url: "https://example.com/a.pdf", name: "a.pdf" });
      shell.emit("zelvo-browser", { kind: "downloadPrompt", tabId, id: "p2", url: "https://example.com/b.zip", name: "b.zip" });
    });
    const dialog = await screen.findByRole("dialog", { name: "Download this file?" });
    expect(dialog.textContent).toContain("example.com wants to save a.pdf to your computer.");
    // The prompt is drawn over the page, so the view goes behind its snapshot.
    await waitFor(() => expect(shell.argsOf("browser_view_show").some((a) => a?.parked === true)).toBe(true));
    expect(shell.calls).toContain("browser_capture");
    fireEvent.click(screen.getByRole("checkbox", { name: "Remember for next time" }));
    fireEvent.click(screen.getByRole("button", { name: "Download" }));
    await act(settle);
    expect(shell.argsOf("browser_download_decide")).toEqual([
      { id: "p1", allow: true, ask: false },
      { id: "p2", allow: true, ask: false },
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("puts the keyboard on a prompt's Cancel, away from the page that asked; Escape refuses and remembers nothing", async () => {
    const { shell, rt, services } = mount({ browser_view_action: null });
    await openAt("example.com");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    const tabId = rt.activeId!;
    act(() => {
      shell.emit("zelvo-browser", { kind: "downloadPrompt", tabId, id: "p1", url: "https://example.com/a.pdf", name: "a.pdf" });
    });
    const dialog = await screen.findByRole("dialog", { name: "Download this file?" });
    // Never "Download": a page may start a download while the user types.
    expect(document.activeElement).toBe(within(dialog).getByRole("button", { name: "Cancel" }));
    // The page's view may hold the window's keyboard: the shell gives it back to the main view.
    expect(shell.argsOf("browser_view_action")).toEqual([{ tabId, action: "blur" }]);
    fireEvent.click(within(dialog).getByRole("checkbox", { name: "Remember for next time" }));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await act(settle);
    expect(shell.argsOf("browser_download_decide")).toEqual([{ id: "p1", allow: false, ask: false }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(services.local.get("zelvo_browser_download_sites")).toBeNull();
  });

  it("puts the keyboard in the address field of a tab the user opens with \"+\", and only there", async () => {
    const { shell, rt } = mount({ browser_view_action: null, browser_view_navigate: null });
    await openAt("example.com");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    const first = rt.activeId!;

    fireEvent.click(screen.getByRole("button", { name: "New tab" }));
    const added = rt.activeId!;
    expect(added).not.toBe(first);
    const address = screen.getByRole("textbox", { name: "Address" });
    expect(document.activeElement).toBe(address);
    // The first tab's view may hold the window's keyboard since the user's
    // last click in it: the shell hands it to the main view.
    expect(shell.argsOf("browser_view_action")).toEqual([{ tabId: first, action: "blur" }]);
    fireEvent.change(address, { target: { value: "example.org" } });
    fireEvent.submit(address.closest("form")!);
    await waitFor(() =>
      expect(shell.argsOf("browser_view_show")).toContainEqual(expect.objectContaining({ tabId: added, url: "https://example.org" })),
    );

    // Tabs that a page, the assistant or a chat link opens leave the
    // keyboard where the user is typing.
    const chatBox = document.body.appendChild(document.createElement("textarea"));
    chatBox.focus();
    act(() => shell.emit("zelvo-browser", { kind: "newTab", tabId: added, url: "https://example.net/" }));
    await act(settle);
    act(() => void rt.addTab("https://example.com/docs"));
    await act(settle);
    expect(rt.tabs).toHaveLength(4);
    expect(document.activeElement).toBe(chatBox);
    expect(shell.argsOf("browser_view_action")).toHaveLength(1);
    chatBox.remove();
  });

  it("shows the globe for a tab whose site icon does not load", async () => {
    const { shell, rt } = mount();
    await openAt("example.com");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    act(() => shell.emit("zelvo-browser", { kind: "history", tabId: rt.activeId, canGoBack: false, canGoForward: false, icon: "https://example.com/missing.ico" }));
    const tab = screen.getByRole("tab");
    const icon = await waitFor(() => {
      const img = tab.querySelector("img");
      expect(img?.getAttribute("src")).toBe("https://example.com/missing.ico");
      return img!;
    });
    expect(tab.querySelector("svg")).toBeNull();
    fireEvent.error(icon);
    expect(tab.querySelector("img")).toBeNull();
    expect(tab.querySelector("svg")).not.toBeNull();
  });

  it("reports whether find matched", async () => {
    const { shell, rt } = mount({ browser_view_find: (a: { query: string }) => a.query === "harbour" });
    await openAt("example.com");
    await waitFor(() => expect(shell.calls).toContain("browser_view_show"));
    fireEvent.click(screen.getByRole("button", { name: "Find in page" }));
    const input = screen.getByRole("textbox", { name: "Find in page" });
    fireEvent.change(input, { target: { value: "harbour" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await screen.findByText("Found");
    expect(shell.argsOf("browser_view_find")).toEqual([{ tabId: rt.activeId, query: "harbour", backwards: false }]);
    fireEvent.change(input, { target: { value: "x" } });
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    await screen.findByText("No results");
  });

  it("keeps the settings the user changes, and a shorter history retention prunes old visits at once", async () => {
    const { rt, services } = mount();
    const old = { url: "https://old.test/", title: "Old", at: Date.now() - 3 * 86_400_000 };
    const fresh = { url: "https://fresh.test/", title: "Fresh", at: Date.now() };
    services.local.set("zelvo_browser_history", JSON.stringify({ visits: [fresh, old], downloads: [] }));
    await openAt("example.com");
    fireEvent.click(screen.getByRole("button", { name: "Browser settings" }));
    const settings = await screen.findByRole("region", { name: "Browser settings" });
    fireEvent.click(within(settings).getByRole("checkbox", { name: "Open links from chats in the browser" }));
    fireEvent.change(within(settings).getByRole("combobox", { name: "Keep history for" }), { target: { value: "1" } });
    fireEvent.change(within(settings).getByRole("combobox", { name: "Default zoom" }), { target: { value: "1.5" } });
    expect(JSON.parse(services.local.get("zelvo_browser_prefs")!)).toMatchObject({
      openLinksInBrowser: true,
      historyRetentionDays: 1,
      defaultZoom: 1.5,
    });
    expect(rt.history.visits().map((v) => v.url)).toEqual(["https://fresh.test/"]);
    expect(rt.tab(rt.addTab(""))!.zoom).toBe(1.5);
  });

  it("shows the folder downloads really go to, changes it, keeps it when the chooser is cancelled, and shows a failure's message", async () => {
    const { shell, services } = mount({
      browser_download_folder: { path: "/home/u/Downloads", custom: false },
      browser_download_folder_pick: { path: "/data/in", custom: true },
      browser_download_folder_reset: () => Promise.reject("Couldn't reset the download folder."),
    });
    const shown = vi.spyOn(services.toasts, "show");
    await openAt("example.com");
    fireEvent.click(screen.getByRole("button", { name: "Browser settings" }));
    const where = await screen.findByTestId("download-folder");
    // No chosen folder: the effective one, which may be the home folder.
    await waitFor(() => expect(where.textContent).toBe("/home/u/Downloads"));
    expect(screen.getByText("The default download folder")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await waitFor(() => expect(where.textContent).toBe("/data/in"));
    shell.reply("browser_download_folder_pick", null);
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await settle();
    expect(where.textContent).toBe("/data/in");
    fireEvent.click(screen.getByRole("button", { name: "Reset" }));
    await waitFor(() => expect(shown).toHaveBeenCalledWith("Couldn't reset the download folder."));
    expect(where.textContent).toBe("/data/in");
  });

  it("draws its icon buttons as SVG, each with a name that is also its tooltip", async () => {
    mount();
    expect(screen.getByRole("button", { name: "Open browser" }).querySelector("svg")).not.toBeNull();
    await openAt("example.com");
    const panel = screen.getByRole("complementary", { name: "Browser" });
    const iconButtons = [...panel.querySelectorAll("button")].filter((b) => b.querySelector("svg") && !b.textContent?.trim());
    expect(iconButtons.map((b) => b.getAttribute("aria-label"))).toEqual(
      expect.arrayContaining(["Find in page", "Screenshot", "Print", "Downloads", "Close tab", "New tab", "Save page as…"]),
    );
    for (const button of iconButtons) {
      expect(button.getAttribute("aria-label")).toBeTruthy();
      expect(button.getAttribute("title")).toBe(button.getAttribute("aria-label"));
    }
    // No character of a symbol or emoji font anywhere in the panel's controls.
    for (const button of panel.querySelectorAll("button"))
      expect(button.textContent).not.toMatch(/[\u2190-\u2bff\u{1f000}-\u{1faff}]/u);
  });

  it("closes its settings on Escape and on a press outside, but not on a press inside", async () => {
    mount();
    await openAt("example.com");
    const gear = screen.getByRole("button", { name: "Browser settings" });
    fireEvent.click(gear);
    const settings = await screen.findByRole("region", { name: "Browser settings" });
    fireEvent.pointerDown(within(settings).getByRole("checkbox", { name: "Keep browsing history" }));
    expect(screen.queryByRole("region", { name: "Browser settings" })).not.toBeNull();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("region", { name: "Browser settings" })).toBeNull();
    fireEvent.click(gear);
    await screen.findByRole("region", { name: "Browser settings" });
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole("region", { name: "Browser settings" })).toBeNull();
  });

  it.each([
    [960, "320px", true, false],
    [1280, "480px", false, false],
    [700, "500px", true, true],
  ])("beside the chat in a frame %i wide the panel is %s wide (list folded: %s, covering the chat: %s)", async (width, panelWidth, folded, overlay) => {
    frameWidth = width;
    try {
      const { rt } = mount({}, true);
      await openAt("example.com");
      const panel = screen.getByRole("complementary", { name: "Browser" });
      const frame = document.querySelector(".app") as HTMLElement;
      await waitFor(() => expect(panel.style.width).toBe(panelWidth));
      expect(frame.hasAttribute("data-chat-threads-folded")).toBe(folded);
      expect(frame.dataset.browserDock).toBe(overlay ? "overlay" : "beside");
      expect(screen.queryByRole("separator", { name: "Resize the browser panel" }) === null).toBe(overlay);
      if (overlay) {
        fireEvent.click(screen.getByRole("button", { name: "Back to chat" }));
        expect(rt.open).toBe(false);
        // The chat gets its whole width back.
        await waitFor(() => expect(frame.dataset.browserDock).toBeUndefined());
        expect(frame.hasAttribute("data-chat-threads-folded")).toBe(false);
      }
    } finally {
      frameWidth = 960;
    }
  });

  it("a dragged splitter sets the panel's width, keeps the chat's minimum and remembers it", async () => {
    frameWidth = 1280;
    try {
      const { services } = mount({}, true);
      await openAt("example.com");
      const panel = screen.getByRole("complementary", { name: "Browser" });
      const splitter = screen.getByRole("separator", { name: "Resize the browser panel" });
      await waitFor(() => expect(panel.style.width).toBe("480px"));
      fireEvent.pointerDown(splitter, { button: 0, clientX: 800, pointerId: 1 });
      fireEvent.pointerMove(splitter, { clientX: 700, pointerId: 1 });
      expect(panel.style.width).toBe("580px");
      expect(document.querySelector(".app")!.hasAttribute("data-chat-threads-folded")).toBe(true);
      // Far to the left: the chat keeps its message box.
      fireEvent.pointerUp(splitter, { clientX: 0, pointerId: 1 });
      expect(panel.style.width).toBe("696px");
      expect(services.local.get("zelvo_browser_panel_width")).toBe("696");
    } finally {
      frameWidth = 960;
    }
  });
});

