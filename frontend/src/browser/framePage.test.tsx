import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ApiBase } from "../apiBase";
import { memoryRouter } from "../router";
import { createServices, ServicesContext } from "../services";
import { KEYS, memoryStore } from "../storage";
import { fakeShell } from "../testing";
import BrowserDock from "./BrowserPanel";
import { frameSource } from "./framePage";
import { BrowserPanelRuntime } from "./panel";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("the in-page frame", () => {
  const api = new ApiBase(true);
  api.setPort(8890);

  it.each([
    ["/api/browser/frame?ticket=abc", "http://127.0.0.1:8890/api/browser/frame?ticket=abc"],
    ["https://elsewhere.test/page", null],
    ["http://127.0.0.1:8890/api/browser/frame", null],
    ["//elsewhere.test/page", null],
    ["javascript:alert(1)", null],
    [42, null],
  ])("shows the backend's source %j at %j", (src, expected) => {
    expect(frameSource(api, src)).toBe(expected);
  });

  function mount(fetch: typeof globalThis.fetch) {
    const shell = fakeShell({ browser_view_supported: false, browser_view_layered: false, browser_view_grant: null });
    const local = memoryStore({ [KEYS.accessToken]: "tok" });
    const services = createServices({ insideShell: true, shell, router: memoryRouter("/chat"), local, session: memoryStore(), fetch });
    services.api.setPort(8890);
    const rt = new BrowserPanelRuntime({ shell, local, toast: () => undefined, openExternal: () => undefined });
    render(
      <ServicesContext.Provider value={services}>
        <BrowserDock runtime={rt} />
      </ServicesContext.Provider>,
    );
    return { shell, rt };
  }

  async function openAt(address: string) {
    fireEvent.click(screen.getByRole("button", { name: "Open browser" }));
    const input = await screen.findByRole("textbox", { name: "Address" });
    fireEvent.change(input, { target: { value: address } });
    fireEvent.submit(input.closest("form")!);
  }

  it("shows a web tab in a sandboxed frame from the backend when the shell offers no views", async () => {
    const sent: Array<{ url: string; body: unknown; auth: string | null }> = [];
    const fetch = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      sent.push({ url: String(url), body: JSON.parse(String(init?.body)), auth: new Headers(init?.headers).get("Authorization") });
      return Response.json({ src: "/api/browser/frame?ticket=t1" });
    }) as unknown as typeof globalThis.fetch;
    const { shell } = mount(fetch);
    await openAt("https://docs.test/guide");
    const frame = (await screen.findByTitle("https://docs.test/guide")) as HTMLIFrameElement;
    expect(frame.tagName).toBe("IFRAME");
    expect(frame.getAttribute("src")).toBe("http://127.0.0.1:8890/api/browser/frame?ticket=t1");
    // Present and empty: no scripts, no origin of its own, no navigation of the window.
    expect(frame.getAttribute("sandbox")).toBe("");
    // No camera or microphone handed down: the shell grants the app's window
    // both and cannot tell a frame's request from the app's own.
    expect(frame.hasAttribute("allow")).toBe(false);
    expect(frame.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(sent).toEqual([
      { url: "http://127.0.0.1:8890/api/browser/frames", body: { url: "https://docs.test/guide" }, auth: "Bearer tok" },
    ]);
    expect(shell.calls.filter((c) => c === "browser_view_show")).toEqual([]);
  });

  it.each([
    ["the backend's refusal", () => Response.json({ detail: "That address can't be shown." }, { status: 400 }), "That address can't be shown."],
    ["a source on another host", () => Response.json({ src: "https://elsewhere.test/" }), "The server gave no page to show."],
  ])("shows %s instead of a frame", async (_what, answer, text) => {
    const fetch = vi.fn(async () => answer()) as unknown as typeof globalThis.fetch;
    mount(fetch);
    await openAt("https://docs.test/");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(text));
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("in an ordinary browser the panel opens too, shows pages in frames, and offers none of the desktop's tools", async () => {
    const sent: string[] = [];
    const fetch = vi.fn(async (url: RequestInfo | URL) => {
      sent.push(String(url));
      return Response.json({ src: "/api/browser/frame?ticket=t2" });
    }) as unknown as typeof globalThis.fetch;
    const local = memoryStore({ [KEYS.accessToken]: "tok" });
    const services = createServices({ insideShell: false, shell: null, router: memoryRouter("/chat"), local, session: memoryStore(), fetch });
    render(
      <ServicesContext.Provider value={services}>
        <BrowserDock />
      </ServicesContext.Provider>,
    );
    await openAt("https://docs.test/guide");
    const frame = (await screen.findByTitle("https://docs.test/guide")) as HTMLIFrameElement;
    // The page's own origin serves the frame: the backend is the page's host.
    expect(frame.getAttribute("src")).toBe("/api/browser/frame?ticket=t2");
    expect(sent).toEqual(["/api/browser/frames"]);
    for (const tool of ["Find in page", "Screenshot", "Print", "Save page as…", "Downloads", "Mute"])
      expect(screen.queryByRole("button", { name: tool })).toBeNull();
  });
});

