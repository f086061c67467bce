import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { BROWSER_PREFS_KEY, pagePanel } from "../browser/panel";
import { memoryRouter } from "../router";
import { createServices, ServicesContext } from "../services";
import { memoryStore } from "../storage";
import { fakeShell } from "../testing";
import { MessageText, splitLinks } from "./messageText";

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
