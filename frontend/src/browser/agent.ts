import type { ShellApi } from "../shell";
import { sleep } from "../timing";
import { AGENT_SCRIPT } from "./agentScript";

// The browser agent's steps in a tab's view: each step goes to the page's
// agent; a page without one gets the agent script first, with a fresh window
// of element numbers so that numbers of an earlier page name nothing here.

export const AGENT_RETRY_MS = 250;
export const AGENT_GIVE_UP_MS = 4_000;
export const AGENT_SPAN = 100_000;
export const AGENT_WRAP = 900_000_000;
export const EVAL_POLL_MS = 100;
export const EVAL_WAIT_MS = 15_000;

export const PAGE_NOT_ANSWERING =
  "the page is not answering; it may still be loading, or it is not a web page. Try browser_snapshot again.";
export const PAGE_CHANGED_BEFORE_RUN =
  "the page changed while the user was asked, so the script did not run; take a snapshot.";
export const EVAL_RESULT_LOST = `Still running after ${EVAL_WAIT_MS / 1000} s; its result is lost.`;
export const PAGE_CHANGED_WHILE_RUNNING = "the page changed while the script ran; its result is lost.";
export const EVAL_DECLINED = "the user did not allow the script to run.";

export type AgentOp = { op: string } & Record<string, unknown>;

interface AgentReply {
  installed?: unknown;
  result?: unknown;
}

export interface AgentViews {
  keepAlive(tabId: string): void;
  prepareBackground(): Promise<void>;
  waitForView(tabId: string): Promise<boolean>;
}

export interface AgentDeps {
  shell: ShellApi;
  views: AgentViews;
  // The panel's own back, forward and reload of a tab.
  historyStep(tabId: string, action: "back" | "forward" | "reload"): void;
  // Asks the user whether the script may run on the tab's page.
  approve(tabId: string, code: string): Promise<boolean>;
  // The cursor the agent shows where it acts, when it shows one.
  cursor?: () => { color: string; still: boolean } | null;
  now?: () => number;
}

// Windows of element numbers, one per install: 100,000 numbers each, the
// next one starting where the last ended, back at the start after
// 900,000,000.
export class NumberWindows {
  private last = 0;

  next(): { base: number; span: number } {
    this.last = this.last + AGENT_SPAN > AGENT_WRAP ? AGENT_SPAN : this.last + AGENT_SPAN;
    return { base: this.last, span: AGENT_SPAN };
  }
}

const useful = (reply: AgentReply | null | undefined): boolean =>
  !!reply && reply.installed === true && reply.result !== null && reply.result !== undefined;

// A script id: "s", the time in base 36 and 8 random base-36 characters.
export function scriptId(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `s${now.toString(36)}${tail}`;
}

export class BrowserAgent {
  readonly windows = new NumberWindows();
  private readonly now: () => number;

  constructor(private readonly deps: AgentDeps) {
    this.now = deps.now ?? Date.now;
  }

  private command(op: AgentOp): Record<string, unknown> {
    const cursor = this.deps.cursor?.() ?? null;
    return cursor
      ? { ...op, cursor: true, cursorColor: cursor.color, cursorStill: cursor.still }
      : { ...op, cursor: false };
  }

  private async send(tabId: string, op: Record<string, unknown>, code?: string): Promise<AgentReply | null> {
    const command = code === undefined ? { op } : { op, code };
    const reply = await this.deps.shell.invoke<AgentReply | null>("browser_view_agent", { tabId, command });
    return reply && typeof reply === "object" ? reply : null;
  }

  // One step: the page's answer, or the not-answering failure once the page
  // gave nothing useful for four seconds.
  async step(tabId: string, step: AgentOp): Promise<unknown> {
    if (step.op === "back" || step.op === "forward" || step.op === "reload") {
      this.deps.historyStep(tabId, step.op);
      return { done: true };
    }
    this.deps.views.keepAlive(tabId);
    void this.deps.views.prepareBackground();
    await this.deps.views.waitForView(tabId);
    return this.answer(tabId, this.command(step), AGENT_GIVE_UP_MS);
  }

  // A step on the tab the user is looking at: its view exists already, and
  // the tab is not kept alive for it.
  read(tabId: string, step: AgentOp): Promise<unknown> {
    return this.answer(tabId, { ...step, cursor: false }, AGENT_GIVE_UP_MS);
  }

  private async answer(tabId: string, op: Record<string, unknown>, limitMs: number): Promise<unknown> {
    const started = this.now();
    for (;;) {
      try {
        let reply = await this.send(tabId, op);
        if (reply?.installed === false) reply = await this.send(tabId, { ...op, ...this.windows.next() }, AGENT_SCRIPT);
        if (useful(reply)) return reply!.result;
      } catch {
        // A view still loading, or not a web page: asked again below.
      }
      if (this.now() - started + AGENT_RETRY_MS > limitMs) throw new Error(PAGE_NOT_ANSWERING);
      await sleep(AGENT_RETRY_MS);
    }
  }

  // Runs a script the user approved on the page the tab shows now, and
  // waits for its outcome.
  async evaluate(tabId: string, code: string): Promise<unknown> {
    const status = (await this.step(tabId, { op: "status" })) as { doc?: unknown } | null;
    const doc = typeof status?.doc === "string" ? status.doc : null;
    if (!doc) throw new Error(PAGE_NOT_ANSWERING);
    if (!(await this.deps.approve(tabId, code))) throw new Error(EVAL_DECLINED);
    const id = scriptId(this.now());
    let started: AgentReply | null;
    try {
      started = await this.deps.shell.invoke<AgentReply | null>("browser_view_eval", { tabId, id, doc, code });
    } catch (error) {
      // The shell's guard refuses another document by failing the script:
      // the page's agent tells whether that was the reason.
      if (await this.documentChanged(tabId, doc)) throw new Error(PAGE_CHANGED_BEFORE_RUN);
      throw error instanceof Error ? error : new Error(String(error));
    }
    if (!started || started.installed !== true) throw new Error(PAGE_CHANGED_BEFORE_RUN);
    return this.outcome(tabId, id);
  }

  private async documentChanged(tabId: string, doc: string): Promise<boolean> {
    try {
      const reply = await this.send(tabId, { op: "status", cursor: false });
      const now = reply?.installed === true ? (reply.result as { doc?: unknown } | null)?.doc : null;
      return now !== doc;
    } catch {
      return false;
    }
  }

  private async outcome(tabId: string, id: string): Promise<unknown> {
    const until = this.now() + EVAL_WAIT_MS;
    for (;;) {
      await sleep(EVAL_POLL_MS);
      let reply: AgentReply | null = null;
      try {
        reply = await this.send(tabId, { op: "result", id, cursor: false });
      } catch {
        reply = null;
      }
      if (reply?.installed === false) throw new Error(PAGE_CHANGED_WHILE_RUNNING);
      const result = reply?.installed === true ? (reply.result as Record<string, unknown> | null) : null;
      if (result && result.done === true) {
        if (typeof result.error === "string") throw new Error(result.error);
        return result.value ?? null;
      }
      if (this.now() >= until) throw new Error(EVAL_RESULT_LOST);
    }
  }
}
