// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell } from "../testing";
import {
  AGENT_SPAN,
  BrowserAgent,
  EVAL_DECLINED,
  EVAL_RESULT_LOST,
  NumberWindows,
  PAGE_CHANGED_BEFORE_RUN,
  PAGE_NOT_ANSWERING,
  scriptId,
  type AgentDeps,
} from "./agent";
import { AGENT_SCRIPT } from "./agentScript";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function agent(replies: Parameters<typeof fakeShell>[0], extra: Partial<AgentDeps> = {}) {
  const shell = fakeShell(replies);
  const order: string[] = [];
  const views = {
    keepAlive: (t: string) => void order.push(`keep ${t}`),
    prepareBackground: async () => void order.push("prepare"),
    waitForView: async (t: string) => (order.push(`wait ${t}`), true),
  };
  const history: string[] = [];
  const a = new BrowserAgent({
    shell,
    views,
    historyStep: (t, action) => void history.push(`${t} ${action}`),
    approve: async () => true,
    ...extra,
  });
  return { a, shell, order, history };
}

// Settles a step that runs over fake timers.
async function outcome<T>(promise: Promise<T>): Promise<{ value?: T; error?: string }> {
  const settled = promise.then(
    (value) => ({ value }),
    (e: unknown) => ({ error: e instanceof Error ? e.message : String(e) }),
  );
  await vi.runAllTimersAsync();
  return settled;
}

describe("agent steps", () => {
  it("keeps the tab alive and waits for its view, installs the script into a page without an agent, then resends the step", async () => {
    let installed = false;
    const { a, shell, order } = agent({
      browser_view_agent: (args: Record<string, unknown>) => {
        const command = args.command as { op: Record<string, unknown>; code?: string };
        if (command.code) installed = true;
        return installed ? { installed: true, result: { doc: "r1", elements: [] } } : { installed: false, result: null };
      },
    }, { cursor: () => ({ color: "#f00", still: true }) });
    const done = await outcome(a.step("t1", { op: "snapshot" }));
    expect(done.value).toEqual({ doc: "r1", elements: [] });
    expect(order).toEqual(["keep t1", "prepare", "wait t1"]);
    const sent = shell.argsOf("browser_view_agent");
    expect(sent).toEqual([
      { tabId: "t1", command: { op: { op: "snapshot", cursor: true, cursorColor: "#f00", cursorStill: true } } },
      {
        tabId: "t1",
        command: {
          op: { op: "snapshot", cursor: true, cursorColor: "#f00", cursorStill: true, base: AGENT_SPAN, span: AGENT_SPAN },
          code: AGENT_SCRIPT,
        },
      },
    ]);
  });

  it("asks again every 250 ms while the page gives nothing useful, and fails after 4 s with the page's not-answering text", async () => {
    const times: number[] = [];
    const start = Date.now();
    const { a } = agent({
      browser_view_agent: () => {
        times.push(Date.now() - start);
        // A page still loading: the agent is there but has nothing yet, or
        // the view does not answer at all.
        if (times.length % 2) return { installed: true, result: null };
        throw "page did not answer";
      },
    });
    const done = await outcome(a.step("t1", { op: "snapshot" }));
    expect(done.error).toBe(PAGE_NOT_ANSWERING);
    expect(times.slice(0, 4)).toEqual([0, 250, 500, 750]);
    expect(times.at(-1)).toBeLessThanOrEqual(4_000);
    expect(times.length).toBe(17);
    expect(times.at(-1)).toBe(4_000);
  });

  it("a page that answers late still ends the step with its answer", async () => {
    let calls = 0;
    const { a } = agent({
      browser_view_agent: () => (++calls < 5 ? { installed: true, result: null } : { installed: true, result: { done: true } }),
    });
    expect((await outcome(a.step("t1", { op: "click", ref: 100_003 }))).value).toEqual({ done: true });
    expect(calls).toBe(5);
  });

  it("history steps go through the panel's own back, forward and reload", async () => {
    const { a, shell, history } = agent({});
    await a.step("t1", { op: "back" });
    await a.step("t1", { op: "reload" });
    expect(history).toEqual(["t1 back", "t1 reload"]);
    expect(shell.calls).toEqual([]);
  });

  it("number windows advance by 100,000 per install and wrap after 900,000,000", () => {
    const w = new NumberWindows();
    const bases = Array.from({ length: 9_001 }, () => w.next().base);
    expect(bases.slice(0, 3)).toEqual([100_000, 200_000, 300_000]);
    expect(bases[8_999]).toBe(900_000_000);
    expect(bases[9_000]).toBe(100_000);
    expect(w.next()).toEqual({ base: 200_000, span: 100_000 });
  });
});

describe("approved scripts", () => {
  it("script ids are s, the time in base 36 and 8 random base-36 characters", () => {
    expect(scriptId(36 ** 3, () => 0.999)).toBe("s1000zzzzzzzz");
    for (let i = 0; i < 20; i++) expect(scriptId()).toMatch(/^s[0-9a-z]+[0-9a-z]{8}$/);
  });

  function evalAgent(evalReply: unknown, results: unknown[], extra: Partial<AgentDeps> = {}) {
    const polls: number[] = [];
    const start = Date.now();
    const p = agent(
      {
        browser_view_agent: (args: Record<string, unknown>) => {
          const op = (args.command as { op: { op: string } }).op;
          if (op.op === "status") return { installed: true, result: { doc: "r42" } };
          polls.push(Date.now() - start);
          return { installed: true, result: results.length > 1 ? results.shift() : results[0] };
        },
        browser_view_eval: evalReply,
      },
      extra,
    );
    return { ...p, polls };
  }

  it("runs on the document of the status step made before, asks first, and polls the result every 100 ms", async () => {
    const asked: string[] = [];
    const p = evalAgent({ installed: true, result: { started: true } }, [{ done: false }, { done: false }, { done: true, value: 7 }], {
      approve: async (tab, code) => (asked.push(`${tab}: ${code}`), true),
    });
    const done = await outcome(p.a.evaluate("t1", "return 7"));
    expect(done.value).toBe(7);
    expect(asked).toEqual(["t1: return 7"]);
    const [evalArgs] = p.shell.argsOf("browser_view_eval");
    expect(evalArgs).toMatchObject({ tabId: "t1", doc: "r42", code: "return 7" });
    expect(String(evalArgs!.id)).toMatch(/^s[0-9a-z]{9,}$/);
    expect(p.polls).toEqual([100, 200, 300]);
    expect(p.shell.calls.indexOf("browser_view_eval")).toBeGreaterThan(p.shell.calls.indexOf("browser_view_agent"));
  });

  it("a refused approval runs nothing", async () => {
    const p = evalAgent({ installed: true }, [{ done: true, value: 1 }], { approve: async () => false });
    expect((await outcome(p.a.evaluate("t1", "return 1"))).error).toBe(EVAL_DECLINED);
    expect(p.shell.calls).not.toContain("browser_view_eval");
  });

  it("a page that changed while the user was asked gets the changed-page text, whether the shell says so or the guard refused", async () => {
    expect((await outcome(evalAgent({ installed: false, result: null }, []).a.evaluate("t1", "1"))).error).toBe(
      PAGE_CHANGED_BEFORE_RUN,
    );
    // The guard threw: the agent now names another document.
    let status = 0;
    const p = agent({
      browser_view_agent: () => ({ installed: true, result: { doc: ++status === 1 ? "r1" : "r2" } }),
      browser_view_eval: () => {
        throw "expected value at line 1 column 1";
      },
    });
    expect((await outcome(p.a.evaluate("t1", "1"))).error).toBe(PAGE_CHANGED_BEFORE_RUN);
    // Same document: the shell's own failure is the answer.
    const q = agent({
      browser_view_agent: () => ({ installed: true, result: { doc: "r1" } }),
      browser_view_eval: () => {
        throw "script too large";
      },
    });
    expect((await outcome(q.a.evaluate("t1", "1"))).error).toBe("script too large");
  });

  it("a script still running after 15 s loses its result; its own failure is reported as such", async () => {
    const p = evalAgent({ installed: true, result: { started: true } }, [{ done: false }]);
    const done = await outcome(p.a.evaluate("t1", "await new Promise(() => {})"));
    expect(done.error).toBe(EVAL_RESULT_LOST);
    expect(EVAL_RESULT_LOST).toBe("Still running after 15 s; its result is lost.");
    expect(p.polls.length).toBeGreaterThanOrEqual(140);
    expect(p.polls.at(-1)).toBeLessThanOrEqual(15_100);
    const q = evalAgent({ installed: true }, [{ done: true, error: "boom" }]);
    expect((await outcome(q.a.evaluate("t1", "throw new Error('boom')"))).error).toBe("boom");
  });
});
