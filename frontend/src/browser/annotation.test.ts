// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell } from "../testing";
import { deferred } from "../timing";
import { AnnotationLoop, MAX_MARKS, readAnnotationEvent, type AnnotationEvent } from "./annotation";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const rect = { left: 1, top: 2, width: 3, height: 4 };
const mark = (id: number, extra: Record<string, unknown> = {}) => ({ type: "annotate", event: "mark", id, rect, quote: "q", alt: "", ...extra });

type Page = (command: Record<string, unknown>) => unknown;

function loop(page: Page, script: () => Promise<string> = async () => "/* script */") {
  const shell = fakeShell({
    browser_view_annotate: (args: Record<string, unknown>) => page(args.command as Record<string, unknown>),
  });
  const events: Array<[string, AnnotationEvent]> = [];
  const l = new AnnotationLoop({ shell, script, onEvent: (tab, e) => void events.push([tab, e]) });
  const sent = (tab = "t1") =>
    shell.invocations
      .filter((i) => i.args?.tabId === tab)
      .map((i) => (i.args!.command as { command: string }).command);
  return { l, shell, events, sent };
}

// A page where the script installs and stays until `reload` is called.
function page(queue: unknown[][] = []) {
  let installed = false;
  const handler: Page & { reload(): void } = Object.assign(
    (command: Record<string, unknown>) => {
      if (command.command === "install") installed = true;
      return installed ? { installed: true, events: queue.shift() ?? [] } : { installed: false, events: [] };
    },
    { reload: () => void (installed = false) },
  );
  return handler;
}

describe("reading the script's messages", () => {
  it("takes the known messages, cuts texts to 300 characters and rects to 500 pairs, and drops the rest", () => {
    expect(readAnnotationEvent({ type: "annotate", event: "ready", extra: 1 })).toEqual({ event: "ready" });
    expect(readAnnotationEvent({ event: "escape" })).toEqual({ event: "escape" });
    expect(readAnnotationEvent({ event: "open", id: 4 })).toEqual({ event: "open", id: 4 });
    expect(readAnnotationEvent(mark(5, { quote: "x".repeat(400), alt: "é".repeat(301), image: true, area: "yes" }))).toEqual({
      event: "mark",
      id: 5,
      rect,
      quote: "x".repeat(300),
      alt: "é".repeat(300),
      image: true,
      area: false,
    });
    const rects = readAnnotationEvent({
      event: "rects",
      rects: [...Array.from({ length: 600 }, (_, i) => [i, rect]), [1, "bad"]],
    });
    expect(rects?.event === "rects" && rects.rects.length).toBe(500);
    for (const bad of [null, "ready", { event: "select" }, { event: "open" }, mark(-1), mark(1, { rect: { left: 1 } })])
      expect(readAnnotationEvent(bad)).toBeNull();
  });
});

describe("the annotation loop", () => {
  it("installs the backend's script, starts with the colour, polls every 80 ms, and stops polling on stop", async () => {
    const p = page([[{ type: "annotate", event: "ready" }], [], [mark(1)]]);
    const { l, shell, events, sent } = loop(p);
    l.start("t1", "#fc0");
    await vi.advanceTimersByTimeAsync(250);
    expect(sent().slice(0, 5)).toEqual(["install", "start", "poll", "poll", "poll"]);
    expect(shell.argsOf("browser_view_annotate")[0]).toEqual({ tabId: "t1", command: { command: "install", code: "/* script */" } });
    expect(shell.argsOf("browser_view_annotate")[1]).toEqual({ tabId: "t1", command: { command: "start", color: "#fc0" } });
    expect(events.map(([, e]) => e.event)).toEqual(["ready", "mark"]);
    expect(l.marks("t1")).toEqual([1]);
    await l.stop("t1");
    const before = sent().length;
    expect(sent().at(-1)).toBe("stop");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(sent().length).toBe(before);
  });

  it("sends one command at a time to a tab, while other tabs go on", async () => {
    const gate = deferred<unknown>();
    let inFlight = 0;
    let most = 0;
    const { l, sent } = loop(async (command) => {
      inFlight++;
      most = Math.max(most, inFlight);
      if (command.command === "install") await gate.promise;
      inFlight--;
      return { installed: true, events: [] };
    });
    l.start("t1", "red");
    void l.forget("t1", 3);
    void l.number("t1", [[3, 1]]);
    await vi.advanceTimersByTimeAsync(200);
    expect(sent("t1")).toEqual(["install"]);
    gate.resolve(null);
    await vi.advanceTimersByTimeAsync(100);
    expect(sent("t1").slice(0, 4)).toEqual(["install", "start", "forget", "number"]);
    expect(most).toBe(1);
  });

  it("a page that reloaded counts as ready, loses its marks and gets the script again", async () => {
    const p = page([[mark(1), mark(2)]]);
    const { l, events, sent } = loop(p);
    l.start("t1", "red");
    await vi.advanceTimersByTimeAsync(100);
    expect(l.marks("t1")).toEqual([1, 2]);
    p.reload();
    await vi.advanceTimersByTimeAsync(200);
    expect(events.map(([, e]) => e.event)).toEqual(["mark", "mark", "ready"]);
    expect(l.marks("t1")).toEqual([]);
    expect(sent().filter((c) => c === "install").length).toBe(2);
    expect(sent().filter((c) => c === "start").length).toBe(2);
  });

  it("a failed install or start is sent again after the next reply that came back", async () => {
    let fetches = 0;
    let installs = 0;
    const { l, sent } = loop(
      (command) => {
        if (command.command === "install" && ++installs === 1) throw "page did not answer";
        return { installed: installs >= 2, events: [] };
      },
      async () => {
        if (++fetches === 1) throw new Error("backend busy");
        return "code";
      },
    );
    l.start("t1", "red");
    await vi.advanceTimersByTimeAsync(400);
    // The script could not be fetched, then the install failed, then it went in.
    expect(fetches).toBe(2);
    expect(installs).toBe(2);
    const commands = sent();
    expect(commands.slice(0, 2)).toEqual(["start", "poll"]);
    expect(commands.filter((c) => c === "start").length).toBeGreaterThanOrEqual(2);
    expect(commands.lastIndexOf("start")).toBeGreaterThan(commands.indexOf("install"));
    expect(l.annotating("t1")).toBe(true);
  });

  it("holds at most 500 marks per page and forgets further ones at once", async () => {
    const batch = Array.from({ length: MAX_MARKS + 2 }, (_, i) => mark(i + 1));
    const { l, events, sent, shell } = loop(page([batch, [mark(7, { quote: "again" })]]));
    l.start("t1", "red");
    await vi.advanceTimersByTimeAsync(200);
    expect(l.marks("t1").length).toBe(MAX_MARKS);
    expect(events.filter(([, e]) => e.event === "mark").length).toBe(MAX_MARKS + 1);
    const forgotten = shell.argsOf("browser_view_annotate").filter((a) => (a!.command as { command: string }).command === "forget");
    expect(forgotten.map((a) => (a!.command as { id: number }).id)).toEqual([501, 502]);
    expect(sent()).toContain("poll");
  });
});
