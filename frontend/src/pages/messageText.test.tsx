import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { BROWSER_PREFS_KEY, pagePanel } from "../browser/panel";
import { memoryRouter } from "../router";
import { createServices, ServicesContext } from "../services";
import { memoryStore } from "../storage";
import { fakeShell } from "../testing";
import { MessageText, onContentLinkClick, splitLinks } from "./messageText";

afterEach(cleanup);

describe("links in chat messages", () => {
  it("finds web addresses, leaving sentence punctuation out", () => {
    expect(splitLinks("See https://a.test/x?q=1, or (http://b.test/). Done")).toEqual([
      { text: "See " },
      { text: "https://a.test/x?q=1", href: "https://a.test/x?q=1" },
      { text: ", or (" },
      { text: "http://b.test/", href: "http://b.test/" },
      { text: "). Done" },
    ]);
    expect(splitLinks("no links, javascript:alert(1)")).toEqual([{ text: "no links, javascript:alert(1)" }]);
  });

  it.each([
    ["off", false],
    ["on", true],
  ])("opens a clicked link in the browser panel only with the preference %s", async (_label, inPanel) => {
    const shell = fakeShell({ "plugin:opener|open_url": null, browser_view_supported: true, browser_view_layered: false });
    const local = memoryStore();
    local.set(BROWSER_PREFS_KEY, JSON.stringify({ openLinksInBrowser: inPanel }));
    const services = createServices({ insideShell: true, shell, router: memoryRouter("/chat"), local, session: memoryStore() });
    render(
      <ServicesContext.Provider value={services}>
        <MessageText text="Read https://docs.test/guide now" />
      </ServicesContext.Provider>,
    );
    fireEvent.click(screen.getByRole("link", { name: "https://docs.test/guide" }));
    const panel = pagePanel(shell, local, services.toasts);
    if (inPanel) {
      await waitFor(() => expect(panel.tabs.map((t) => t.url)).toEqual(["https://docs.test/guide"]));
      expect(panel.open).toBe(true);
      expect(shell.calls).not.toContain("plugin:opener|open_url");
    } else {
      await waitFor(() => expect(shell.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://docs.test/guide" }]));
      expect(panel.tabs).toEqual([]);
    }
  });
});

describe("clicks on links in rendered content", () => {
  function renderContent(html: string, prefs: Record<string, unknown> = {}) {
    const shell = fakeShell({ "plugin:opener|open_url": null, browser_view_supported: true, browser_view_layered: false });
    const local = memoryStore();
    local.set(BROWSER_PREFS_KEY, JSON.stringify(prefs));
    const router = memoryRouter("/chat");
    const services = createServices({ insideShell: true, shell, router, local, session: memoryStore() });
    render(
      <ServicesContext.Provider value={services}>
        <div data-testid="content" onClick={(e) => onContentLinkClick(services, e)} dangerouslySetInnerHTML={{ __html: html }} />
      </ServicesContext.Provider>,
    );
    return { shell, router, local, services, panel: () => pagePanel(shell, local, services.toasts) };
  }

  it.each([
    ["a web address without slashes", "http:docs.test/a", "http://docs.test/a"],
    ["an address with two leading slashes", "//docs.test/b", "https://docs.test/b"],
    ["an address broken by a line break and wrapped in controls", "\u0001https://docs.\ntest/c ", "https://docs.test/c"],
    ["a mail address", "mailto:team@docs.test", "mailto:team@docs.test"],
  ])("%s opens outside, cleaned", async (_what, href, opened) => {
    const { shell } = renderContent(`<a href="${href}">link</a>`);
    const click = fireEvent.click(screen.getByText("link"));
    expect(click).toBe(false);
    await waitFor(() => expect(shell.argsOf("plugin:opener|open_url")).toEqual([{ url: opened }]));
  });

  it.each([["javascript:alert(1)"], ["java\tscript:alert(1)"], ["file:///etc/passwd"], ["data:text/html,x"], ["http:"]])(
    "%j opens nothing and the page stays where it is",
    async (href) => {
      const { shell, router } = renderContent(`<a href="${href}">link</a>`);
      expect(fireEvent.click(screen.getByText("link"))).toBe(false);
      await new Promise((r) => setTimeout(r, 0));
      expect(shell.calls).not.toContain("plugin:opener|open_url");
      expect(router.getLocation().pathname).toBe("/chat");
    },
  );

  it("moves to a fragment within the page and takes a relative link to the page's route", () => {
    const { router, shell } = renderContent('<h2 id="results">Results</h2><a href="#results">down</a><a href="/hub?tab=downloaded">hub</a>');
    const target = document.getElementById("results")!;
    target.scrollIntoView = vi.fn();
    fireEvent.click(screen.getByText("down"));
    expect(target.scrollIntoView).toHaveBeenCalledOnce();
    expect(router.getLocation().pathname).toBe("/chat");
    fireEvent.click(screen.getByText("hub"));
    expect(router.getLocation()).toEqual({ pathname: "/hub", search: "?tab=downloaded" });
    expect(shell.calls).not.toContain("plugin:opener|open_url");
  });

  it("offers a cleaned web link to the browser panel first when the user chose so", async () => {
    const { shell, panel } = renderContent('<a href="//docs.test/guide"><b>guide</b></a>', { openLinksInBrowser: true });
    fireEvent.click(screen.getByText("guide"));
    await waitFor(() => expect(panel().tabs.map((t) => t.url)).toEqual(["https://docs.test/guide"]));
    expect(shell.calls).not.toContain("plugin:opener|open_url");
  });
});
