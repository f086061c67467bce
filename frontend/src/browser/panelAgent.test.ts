// @vitest-environment node
import { describe, expect, it, vi } from "vitest";

import { memoryStore } from "../storage";
import { fakeShell } from "../testing";
import { EVAL_DECLINED } from "./agent";
import { BrowserPanelRuntime } from "./panel";

function runtime(replies: Parameters<typeof fakeShell>[0] = {}) {
  const shell = fakeShell({
    browser_view_open_background: null,
    browser_view_agent: () => ({ installed: true, result: { doc: "r5" } }),
    browser_view_eval: { installed: true, result: { started: true } },
    browser_view_annotate: { installed: true, events: [] },
    ...replies,
  });
  const rt = new BrowserPanelRuntime({ shell, local: memoryStore(), toast: () => undefined, openExternal: () => undefined });
  return { rt, shell };
}

describe("the panel's side of the agent", () => {
  it("asks the user in the open panel before a script runs; no runs nothing, yes runs it", async () => {
    const { rt, shell } = runtime();
    const tab = rt.addTab("https://shop.test/");
    rt.addTab("https://other.test/");
    const refused = rt.agent.evaluate(tab, "return 1").catch((e: Error) => e.message);
    await vi.waitFor(() => expect(rt.question).not.toBeNull());
    expect(rt.open).toBe(true);
    expect(rt.activeId).toBe(tab);
    expect(rt.question?.message).toBe("Allow the assistant to run a script on shop.test?");
    rt.dismissQuestion(false);
    expect(await refused).toBe(EVAL_DECLINED);
    expect(shell.calls).not.toContain("browser_view_eval");

    void rt.agent.evaluate(tab, "return 1").catch(() => undefined);
    await vi.waitFor(() => expect(rt.question).not.toBeNull());
    rt.dismissQuestion(true);
    await vi.waitFor(() => expect(shell.calls).toContain("browser_view_eval"));
    expect(shell.argsOf("browser_view_eval")[0]).toMatchObject({ tabId: tab, doc: "r5", code: "return 1" });
  });

  it("a question the page asks about a new tab settles a waiting approval as no", async () => {
    const { rt } = runtime();
    const tab = rt.addTab("https://shop.test/");
    const refused = rt.agent.evaluate(tab, "return 1").catch((e: Error) => e.message);
    await vi.waitFor(() => expect(rt.question).not.toBeNull());
    rt.newTabs.refused(tab, "https://pop.test/");
    expect(await refused).toBe(EVAL_DECLINED);
    expect(rt.question?.message).toBe("shop.test wants to open https://pop.test/");
  });

  it("the user's marks become the tab's notes, numbered in order; Escape ends annotating", async () => {
    const events = [[{ type: "annotate", event: "ready" }, { type: "annotate", event: "mark", id: 4, rect: { left: 0, top: 0, width: 1, height: 1 }, quote: "bells" }], [{ type: "annotate", event: "escape" }]];
    const { rt, shell } = runtime({ browser_view_annotate: () => ({ installed: true, events: events.shift() ?? [] }) });
    rt.useBackend({ request: async () => new Response("/* script */") });
    const tab = rt.addTab("https://shop.test/");
    rt.toggleAnnotate(tab);
    await vi.waitFor(() => expect(rt.annotations.annotating(tab)).toBe(false));
    expect(rt.notes.get(tab)).toEqual([{ id: 4, quote: "bells", alt: "", image: false, area: false }]);
    const sent = () => shell.argsOf("browser_view_annotate").map((a) => a!.command);
    await vi.waitFor(() => expect(sent()).toContainEqual({ command: "stop" }));
    expect(sent()).toContainEqual({ command: "number", numbers: [[4, 1]] });
    expect(rt.annotations.annotating(tab)).toBe(false);
  });
});
