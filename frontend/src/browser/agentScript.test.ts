// @vitest-environment jsdom
// The agent script in a page, run the way the shell's agent script runs it.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { AGENT_SCRIPT } from "./agentScript";

const KEY = Symbol.for("zelvo.agent");

interface PageAgent {
  owns(doc: unknown): boolean;
  run(op: Record<string, unknown>): unknown;
  evaluate(id: string, doc: string, fn: () => Promise<unknown>): unknown;
}

function install(op: Record<string, unknown>): PageAgent {
  new Function("key", "command", AGENT_SCRIPT)(KEY, { install: true, op });
  return (window as unknown as Record<symbol, PageAgent>)[KEY];
}

beforeEach(() => {
  // jsdom lays nothing out: every element counts as a visible box.
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue({
    x: 0, y: 0, left: 0, top: 0, width: 10, height: 10, right: 10, bottom: 10, toJSON: () => ({}),
  } as DOMRect);
  Element.prototype.scrollIntoView = () => undefined;
  document.body.innerHTML =
    '<button id="b">Ring</button><p id="s">quiet</p><form><input name="q" aria-label="Search"></form><a href="#x">Away</a>';
  document.getElementById("b")!.addEventListener("click", () => (document.getElementById("s")!.textContent = "rung"));
});

afterEach(() => {
  delete (window as unknown as Record<symbol, unknown>)[KEY];
  vi.restoreAllMocks();
});

describe("the page's agent", () => {
  it("numbers interactive elements inside its window, and clicks and types by number", () => {
    const agent = install({ op: "snapshot", base: 300_000, span: 100_000 });
    const snap = agent.run({ op: "snapshot" }) as { doc: string; elements: Array<{ ref: number; name: string; tag: string }> };
    expect(snap.elements.map((e) => [e.ref, e.tag, e.name])).toEqual([
      [300_000, "button", "Ring"],
      [300_001, "input", "Search"],
      [300_002, "a", "Away"],
    ]);
    expect(agent.owns(snap.doc)).toBe(true);
    expect(agent.owns("r1")).toBe(false);
    expect(snap.doc).toMatch(/^r\d{1,15}$/);
    // The same element keeps its number in later snapshots.
    expect((agent.run({ op: "snapshot" }) as typeof snap).elements[0].ref).toBe(300_000);
    expect(agent.run({ op: "click", ref: 300_000, cursor: true, cursorColor: "red", cursorStill: true })).toEqual({ doc: snap.doc, done: true });
    expect(document.getElementById("s")!.textContent).toBe("rung");
    let typed = "";
    document.querySelector("input")!.addEventListener("input", (e) => (typed = (e.target as HTMLInputElement).value));
    expect(agent.run({ op: "type", ref: 300_001, text: "bells" })).toEqual({ doc: snap.doc, done: true });
    expect(typed).toBe("bells");
    expect(agent.run({ op: "click", ref: 299_999 })).toEqual({ error: "no element 299999 on this page; take a snapshot" });
    expect(agent.run({ op: "fly" })).toEqual({ error: "unknown step fly" });
  });

  it("stops numbering at the end of its window", () => {
    const agent = install({ op: "snapshot", base: 5, span: 2 });
    const snap = agent.run({ op: "snapshot" }) as { elements: unknown[]; more: boolean };
    expect(snap.elements).toHaveLength(2);
    expect(snap.more).toBe(true);
  });

  it("keeps an evaluated script's outcome for the result step, once", async () => {
    const agent = install({ op: "status" });
    const doc = (agent.run({ op: "status" }) as { doc: string }).doc;
    expect(agent.evaluate("s1", doc, async () => ({ n: 1 }))).toEqual({ started: true, id: "s1" });
    expect(agent.evaluate("s2", doc, async () => {
      throw new Error("boom");
    })).toEqual({ started: true, id: "s2" });
    await new Promise((r) => setTimeout(r, 0));
    expect(agent.run({ op: "result", id: "s1" })).toEqual({ done: true, value: { n: 1 } });
    expect(agent.run({ op: "result", id: "s2" })).toEqual({ done: true, error: "boom" });
    expect(agent.run({ op: "result", id: "s1" })).toEqual({ done: true, error: "no script s1 on this page" });
    agent.evaluate("s3", doc, () => new Promise(() => undefined));
    expect(agent.run({ op: "result", id: "s3" })).toEqual({ done: false });
  });
});
