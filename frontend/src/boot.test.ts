import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import chatPreload from "../public/chat-preload.js?raw";
import cryptoBoot from "../public/crypto-boot.js?raw";
import reloadSnapshot from "../public/reload-snapshot.js?raw";
import themeBoot from "../public/theme-boot.js?raw";
import viewportMedia from "../public/viewport-media.js?raw";
import { fakeShell } from "./testing";
import { PALETTES } from "./theme";
import { WINDOW_SHOWN_EVENT } from "./window/layoutRunner";

const BOOT: Record<string, string> = {
  "chat-preload.js": chatPreload,
  "crypto-boot.js": cryptoBoot,
  "reload-snapshot.js": reloadSnapshot,
  "theme-boot.js": themeBoot,
  "viewport-media.js": viewportMedia,
};

// The boot scripts are classic files served as they are; each runs here as
// the page would run it, before any module.
function runBoot(name: string): void {
  new Function(BOOT[name])();
}

function matchMedia(matching: string[]) {
  return (query: string) =>
    ({
      matches: matching.includes(query),
      media: query,
      addEventListener: () => {},
      removeEventListener: () => {},
    }) as unknown as MediaQueryList;
}

beforeEach(() => {
  document.documentElement.className = "";
  for (const a of [...document.documentElement.attributes])
    if (a.name !== "lang") document.documentElement.removeAttribute(a.name);
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => vi.unstubAllGlobals());

describe("theme boot", () => {
  it.each([
    ["dark", [], true],
    ["light", ["(prefers-color-scheme: dark)"], false],
    [null, ["(prefers-color-scheme: dark)"], true],
    ["nonsense", [], false],
  ])("theme %j with %j is dark: %s", (theme, media, dark) => {
    if (theme !== null) localStorage.setItem("theme", theme);
    vi.stubGlobal("matchMedia", matchMedia(media));
    runBoot("theme-boot.js");
    expect(document.documentElement.classList.contains("dark")).toBe(dark);
    expect(document.documentElement.dataset.theme).toBe(dark ? "dark" : "light");
  });

  it("applies a known palette, else the default, and knows the same palettes as the settings", () => {
    vi.stubGlobal("matchMedia", matchMedia([]));
    localStorage.setItem("palette", "jade");
    runBoot("theme-boot.js");
    expect(document.documentElement.dataset.palette).toBe("jade");
    localStorage.setItem("palette", "<script>");
    runBoot("theme-boot.js");
    expect(document.documentElement.dataset.palette).toBe("zelvo");

    const list = /var PALETTES = \[([^\]]*)\]/
      .exec(themeBoot)![1]
      .match(/"([a-z]+)"/g)!
      .map((s) => s.slice(1, -1));
    expect(list).toEqual([...PALETTES]);
    expect(list).toHaveLength(23);
  });
});

describe("crypto boot", () => {
  it("adds a version-4 UUID function where the browser lacks one", () => {
    const getRandomValues = (a: Uint8Array) => a.fill(0xff);
    vi.stubGlobal("crypto", { getRandomValues });
    runBoot("crypto-boot.js");
    const uuid = (crypto as Crypto).randomUUID();
    expect(uuid).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe("viewport media", () => {
  it("marks the width bands that match", () => {
    vi.stubGlobal("matchMedia", matchMedia(["(max-width: 640px)", "(max-width: 860px)"]));
    runBoot("viewport-media.js");
    const root = document.documentElement;
    expect(root.hasAttribute("data-vw-sm")).toBe(true);
    expect(root.hasAttribute("data-vw-narrow")).toBe(true);
    expect(root.hasAttribute("data-vw-lg")).toBe(false);
  });
});

describe("reload snapshot", () => {
  beforeEach(() => {
    document.body.innerHTML = '<div id="root"></div>';
  });

  function reloadAs(type: string) {
    vi.spyOn(performance, "getEntriesByType").mockReturnValue([{ type } as unknown as PerformanceEntry]);
  }

  it("keeps a cleaned copy when the page goes, and shows it after a reload until the app is ready", () => {
    reloadAs("navigate");
    document.getElementById("root")!.innerHTML =
      '<h1 onclick="steal()">Chat</h1><input data-sensitive value="secret"><textarea>draft</textarea><script>x()</script><a href="javascript:x()">l</a>';
    runBoot("reload-snapshot.js");
    window.dispatchEvent(new Event("pagehide"));
    const saved = JSON.parse(sessionStorage.getItem("zelvo.reload-snapshot.v1")!);
    expect(saved.html).toBe("<h1>Chat</h1><a>l</a>");

    reloadAs("reload");
    runBoot("reload-snapshot.js");
    const holder = document.getElementById("reload-snapshot")!;
    expect(holder.innerHTML).toBe("<h1>Chat</h1><a>l</a>");
    expect(sessionStorage.getItem("zelvo.reload-snapshot.v1")).toBeNull();
    window.dispatchEvent(new Event("zelvo:app-ready"));
    expect(document.getElementById("reload-snapshot")).toBeNull();
  });

  it.each([
    ["an ordinary visit", "navigate", 0, 100],
    ["a copy older than ten seconds", "reload", 10_001, 100],
    ["a copy of another page", "reload", 0, 100, "/hub"],
  ])("shows nothing after %s", (_name, type, age, size, path = "/") => {
    sessionStorage.setItem(
      "zelvo.reload-snapshot.v1",
      JSON.stringify({ html: "x".repeat(size), at: Date.now() - age, path }),
    );
    reloadAs(type);
    runBoot("reload-snapshot.js");
    expect(document.getElementById("reload-snapshot")).toBeNull();
  });

  it("keeps no copy above 3 MiB", () => {
    reloadAs("navigate");
    document.getElementById("root")!.innerHTML = `<p>${"x".repeat(3 * 1024 * 1024)}</p>`;
    runBoot("reload-snapshot.js");
    window.dispatchEvent(new Event("pagehide"));
    expect(sessionStorage.getItem("zelvo.reload-snapshot.v1")).toBeNull();
  });
});

describe("chat preload", () => {
  it("preloads the chat's modules on the way to the chat only", () => {
    document.head.innerHTML =
      '<meta name="zelvo-chat-modules" content="/assets/ChatPage-1.js /assets/chatStore-2.js javascript:alert(1)">';
    window.history.replaceState(null, "", "/hub");
    runBoot("chat-preload.js");
    expect(document.querySelectorAll('link[rel="modulepreload"]')).toHaveLength(0);
    window.history.replaceState(null, "", "/chat");
    runBoot("chat-preload.js");
    const links = [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.getAttribute("href"));
    expect(links).toEqual(["/assets/ChatPage-1.js", "/assets/chatStore-2.js"]);
    window.history.replaceState(null, "", "/");
  });

  it("inside the shell waits until the window is shown", () => {
    document.head.innerHTML = '<meta name="zelvo-chat-modules" content="/assets/ChatPage-1.js">';
    window.history.replaceState(null, "", "/index.html");
    vi.stubGlobal("__ZELVO__", fakeShell());
    runBoot("chat-preload.js");
    expect(document.querySelectorAll('link[rel="modulepreload"]')).toHaveLength(0);
    window.dispatchEvent(new Event(WINDOW_SHOWN_EVENT));
    window.dispatchEvent(new Event(WINDOW_SHOWN_EVENT));
    const links = [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.getAttribute("href"));
    expect(links).toEqual(["/assets/ChatPage-1.js"]);
    window.history.replaceState(null, "", "/");
  });
});
