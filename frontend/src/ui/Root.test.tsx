import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ROUTES } from "../appRoutes";
import { memoryRouter } from "../router";
import { createServices } from "../services";
import { KEYS, memoryStore } from "../storage";
import { fakeShell, settle, type Reply } from "../testing";
import type { WindowApi } from "../window/windowApi";
import { Root } from "./Root";

const noWindow: WindowApi = new Proxy({} as WindowApi, {
  get: (_t, name) => {
    if (name === "onResized" || name === "onMoved" || name === "onFocusChanged") return () => () => {};
    if (name === "currentMonitor" || name === "primaryMonitor") return async () => null;
    if (name === "innerSize" || name === "outerSize") return async () => ({ width: 760, height: 560 });
    if (name === "scaleFactor") return async () => 1;
    return async () => false;
  },
});

const SHELL_BASICS: Record<string, Reply> = {
  set_tray_server_status: null,
  was_launched_hidden: false,
  renderer_ready: null,
  reset_app_window_layout_initialized: null,
  has_initialized_app_window_layout: false,
  has_saved_window_state: false,
  mark_app_window_layout_initialized: null,
  quarno_install_location: { path: "/home/u/.zelvo-ai/quarno", is_default: true, can_change: false },
  desktop_auth: { access_token: "acc", refresh_token: "ref" },
  get_close_to_tray: true,
  get_tray_icon_visible: null,
  get_launch_at_login: () => Promise.reject("Command get_launch_at_login not found"),
  get_gpu_rendering: () => Promise.reject("Command get_gpu_rendering not found"),
  desktop_update_policy: { mode: "in_app", releasePageBaseUrl: "https://x.test/", releaseTagPrefix: "v" },
  check_desktop_update: null,
};

function renderRoot(
  replies: Record<string, Reply>,
  options: { path?: string; inside?: boolean; local?: Record<string, string> } = {},
) {
  const shell = fakeShell({ ...SHELL_BASICS, ...replies });
  const router = memoryRouter(options.path ?? "/");
  const fetch = vi.fn(
    async () => new Response(JSON.stringify({ data: [] }), { status: 200 }),
  ) as unknown as typeof globalThis.fetch;
  const services = createServices({
    insideShell: options.inside ?? true,
    shell,
    router,
    local: memoryStore(options.local),
    session: memoryStore(),
    fetch,
    reloadAt: vi.fn(),
    windowApi: noWindow,
    frames: (cb) => cb(),
  });
  const view = render(<Root services={services} />);
  return { shell, router, services, view };
}

beforeEach(() => {
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => new Response("[]", { status: 200 })),
  );
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const screenOf = () => document.querySelector("[data-screen]")?.getAttribute("data-screen");

describe("start-up screens", () => {
  it("checking until the first preflight answers", async () => {
    renderRoot({ desktop_preflight: () => new Promise(() => {}) });
    await act(settle);
    expect(screenOf()).toBe("checking");
  });

  it.each([
    ["not-installed", { disposition: "not_installed" }, {}, "install-prompt"],
    ["starting", { disposition: "managed_ready" }, { start_managed_server: () => new Promise(() => {}) }, "starting"],
    [
      "repairing",
      { disposition: "managed_stale", reason: "x", can_auto_repair: true },
      { start_managed_repair: () => new Promise(() => {}) },
      "repairing",
    ],
    [
      "repair-error",
      { disposition: "managed_stale", reason: "x", can_auto_repair: true },
      { start_managed_repair: () => Promise.reject("pip failed") },
      "repair-error",
    ],
    ["error", { disposition: "external_conflict", reason: "desktop_owned_backend_starting" }, {}, "error"],
  ])("%s", async (_status, reply, extra, shown) => {
    renderRoot({ desktop_preflight: reply, ...extra });
    await act(settle);
    expect(screenOf()).toBe(shown);
  });

  it("install, its failure, elevation and stop each show their screen", async () => {
    const { shell } = renderRoot({
      desktop_preflight: { disposition: "not_installed" },
      windows_long_paths_status: "enabled",
      start_install: () => new Promise(() => {}),
      cancel_pending_elevation: null,
    });
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await act(settle);
    expect(screenOf()).toBe("installing");
    act(() => shell.emit("install-needs-elevation", ["libgl1"]));
    expect(screenOf()).toBe("needs-elevation");
    expect(screen.getByText("libgl1")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(settle);
    expect(screenOf()).toBe("install-prompt");
    act(() => shell.emit("install-failed", { message: "No space left on device", diskFull: true }));
    expect(screenOf()).toBe("install-error");
    expect(screen.getByRole("alert").textContent).toBe("No space left on device");
    expect(screen.getByText("The disk is full. Free some space, then retry.")).toBeTruthy();
  });

  it("a running backend signs in and shows the application; the tray's stop shows the stopped screen, named Zelvo", async () => {
    const { shell } = renderRoot({
      desktop_preflight: { disposition: "owned_ready", port: 8890 },
      stop_server: null,
    });
    await screen.findByRole("heading", { name: "Chat" });
    expect(screenOf()).toBeUndefined();
    expect(shell.calls).toContain("desktop_auth");
    // The page is named once it shows (it draws hidden first).
    await waitFor(() => expect(document.title).toBe("Chat · Zelvo"));
    expect(document.querySelector(".titlebar-title")?.textContent).toBe("Chat");
    act(() => shell.emit("tray-toggle-server"));
    await act(settle);
    expect(screenOf()).toBe("stopped");
    expect(shell.argsOf("set_tray_server_status").map((a) => a?.status)).toEqual(["running", "stopped"]);
    // The chat is still there underneath, but nobody sees it.
    expect(document.querySelector(".app-layer")?.hasAttribute("hidden")).toBe(true);
    expect(document.title).toBe("Zelvo");
    expect(document.querySelector(".titlebar-title")?.textContent).toBe("Zelvo");
  });

  // The first window draws only the start-up screen and the title bar; the
  // update layer comes with the signed-in application.
  it("an update waiting shows its banner once signed in, not over the start-up screens", async () => {
    const update = { version: "2026.11.1", currentVersion: "2026.10.11", body: "", date: "" };
    const before = renderRoot({ desktop_preflight: { disposition: "not_installed" }, check_desktop_update: update });
    await act(settle);
    await act(() => before.services.update!.check());
    expect(before.services.update!.getState().status).toBe("available");
    expect(screenOf()).toBe("install-prompt");
    expect(screen.queryByText("Zelvo 2026.11.1 is available")).toBeNull();
    cleanup();

    const after = renderRoot({ desktop_preflight: { disposition: "owned_ready", port: 8890 }, check_desktop_update: update });
    await screen.findByRole("heading", { name: "Chat" });
    await act(() => after.services.update!.check());
    expect(await screen.findByText("Zelvo 2026.11.1 is available")).toBeTruthy();
  });

  it("a sign-in the backend is not ready for is retried quietly every half second", async () => {
    vi.useFakeTimers();
    try {
      let tries = 0;
      renderRoot({
        desktop_preflight: { disposition: "owned_ready", port: 8890 },
        desktop_auth: () =>
          ++tries < 4 ? Promise.reject("Backend is not ready") : { access_token: "a", refresh_token: "r" },
      });
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(tries).toBe(3);
      expect(screenOf()).toBe("starting");
      await act(() => vi.advanceTimersByTimeAsync(500));
      expect(tries).toBe(4);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed sign-in shows the error screen with the shell's text", async () => {
    renderRoot({
      desktop_preflight: { disposition: "owned_ready", port: 8890 },
      desktop_auth: () => Promise.reject("Desktop sign-in answered 500"),
    });
    await act(settle);
    expect(screenOf()).toBe("error");
    expect(screen.getByRole("alert").textContent).toBe("Desktop sign-in answered 500");
  });
});

describe("routes", () => {
  async function signedIn(path: string) {
    const t = renderRoot({ desktop_preflight: { disposition: "owned_ready", port: 8890 } }, { path });
    await act(settle);
    return t;
  }

  const titled = ROUTES.filter((r) => r.title && r.guarded);
  it.each(titled.map((r) => [r.path.replace("$recipeId", "r-1"), r.title!]))("%s shows %s", async (path, title) => {
    await signedIn(path);
    const main = await screen.findByRole("main");
    await within(main).findByRole("heading", { level: 1, name: title });
    await waitFor(() => expect(document.title).toBe(`${title} · Zelvo`));
  });

  it("an unknown path shows the not-found page with the path and a way back to chat", async () => {
    const { router } = await signedIn("/no/such/page");
    const page = await screen.findByText("Page not found");
    expect(page.closest("[data-page]")!.textContent).toContain("/no/such/page");
    fireEvent.click(screen.getByRole("link", { name: "Back to chat" }));
    expect(router.getLocation().pathname).toBe("/chat");
  });

  it.each([["/settings"], ["/"], ["/index.html"]])(
    "%s leads to the chat; /settings opens the settings",
    async (path) => {
      const { router } = await signedIn(path);
      await screen.findByRole("heading", { level: 1, name: "Chat" });
      expect(router.getLocation().pathname).toBe("/chat");
      if (path === "/settings") await screen.findByRole("dialog", { name: "Settings" });
      else expect(screen.queryByRole("dialog", { name: "Settings" })).toBeNull();
    },
  );

  it("inside the shell the login page leads to chat while no login is needed", async () => {
    const { router } = await signedIn("/login");
    await screen.findByRole("heading", { level: 1, name: "Chat" });
    expect(router.getLocation().pathname).toBe("/chat");
  });

  it("in a browser, without a session, every page leads to the login", async () => {
    const { router, shell } = renderRoot({}, { path: "/hub", inside: false });
    await screen.findByRole("heading", { level: 1, name: "Login" });
    expect(router.getLocation().pathname).toBe("/login");
    expect(shell.calls).toEqual([]);
  });

  it("the settings show the owner's tabs, with the shell's start-up rows", async () => {
    await signedIn("/settings");
    const dialog = await screen.findByRole("dialog", { name: "Settings" });
    const tabs = within(dialog)
      .getAllByRole("tab")
      .map((tab) => tab.textContent);
    expect(tabs).toEqual([
      "General",
      "Profile",
      "Appearance",
      "System",
      "Chat",
      "Security",
      "API",
      "Remote & LAN",
      "Connections",
      "Agents",
      "Voice",
      "Browser",
      "Shortcuts",
      "Data",
      "Library",
      "Logs",
      "About",
    ]);
    await act(settle);
    // Close to tray is known; the tray icon is not (hidden); launch at login failed to load (disabled, with its error).
    expect(dialog.querySelector('[data-row="get_close_to_tray"] input')).toHaveProperty("checked", true);
    expect(dialog.querySelector('[data-row="get_tray_icon_visible"]')).toBeNull();
    const login = dialog.querySelector('[data-row="get_launch_at_login"]')!;
    expect(login.querySelector("input")).toHaveProperty("disabled", true);
    expect(login.textContent).toContain("Could not load this setting.");
  });

  it("another account sees neither the owner's tabs nor its data", async () => {
    renderRoot(
      { desktop_preflight: () => new Promise(() => {}) },
      {
        path: "/settings",
        inside: false,
        local: { [KEYS.account]: "bob", [KEYS.accessToken]: "t", [KEYS.loginMode]: "multi" },
      },
    );
    const dialog = await screen.findByRole("dialog", { name: "Settings" });
    const tabs = within(dialog)
      .getAllByRole("tab")
      .map((tab) => tab.textContent);
    expect(tabs).not.toContain("System");
    expect(tabs).not.toContain("Accounts");
    expect(tabs).toContain("Security");
  });
});
