import type { ShellApi } from "../shell";

// The user's notes on a page in a tab: the backend's annotation script runs
// in the tab's view, and the page polls it for what the user marked.

export const ANNOTATE_POLL_MS = 80;
export const MAX_MARKS = 500;
export const MAX_RECTS = 500;
export const MARK_TEXT_CHARS = 300;

export interface MarkRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type AnnotationEvent =
  | { event: "ready" }
  | { event: "up" }
  | { event: "escape" }
  | { event: "open"; id: number }
  | { event: "mark"; id: number; rect: MarkRect; quote: string; alt: string; image: boolean; area: boolean }
  | { event: "rects"; rects: Array<[number, MarkRect]> };

export type AnnotateCommand =
  | { command: "install"; code: string }
  | { command: "start"; color: string }
  | { command: "stop" }
  | { command: "forget"; id: number }
  | { command: "number"; numbers: Array<[number, number]> }
  | { command: "poll" };

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const markId = (v: unknown): number | null => (isNumber(v) && Number.isInteger(v) && v >= 0 ? v : null);

function readRect(value: unknown): MarkRect | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (!isNumber(r.left) || !isNumber(r.top) || !isNumber(r.width) || !isNumber(r.height)) return null;
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

const cutText = (v: unknown) => (typeof v === "string" ? Array.from(v).slice(0, MARK_TEXT_CHARS).join("") : "");

// One message of the annotation script, as the page takes it; anything it
// does not know is dropped.
export function readAnnotationEvent(raw: unknown): AnnotationEvent | null {
  if (!raw || typeof raw !== "object") return null;
  const m = raw as Record<string, unknown>;
  switch (m.event) {
    case "ready":
    case "up":
    case "escape":
      return { event: m.event };
    case "open": {
      const id = markId(m.id);
      return id === null ? null : { event: "open", id };
    }
    case "mark": {
      const id = markId(m.id);
      const rect = readRect(m.rect);
      if (id === null || !rect) return null;
      return { event: "mark", id, rect, quote: cutText(m.quote), alt: cutText(m.alt), image: m.image === true, area: m.area === true };
    }
    case "rects": {
      if (!Array.isArray(m.rects)) return null;
      const rects: Array<[number, MarkRect]> = [];
      for (const pair of m.rects.slice(0, MAX_RECTS)) {
        if (!Array.isArray(pair) || pair.length !== 2) continue;
        const id = markId(pair[0]);
        const rect = readRect(pair[1]);
        if (id !== null && rect) rects.push([id, rect]);
      }
      return { event: "rects", rects };
    }
    default:
      return null;
  }
}

export interface AnnotationDeps {
  shell: ShellApi;
  // The backend's annotation script.
  script(): Promise<string>;
  onEvent(tabId: string, event: AnnotationEvent): void;
}

interface TabLoop {
  chain: Promise<void>;
  color: string;
  active: boolean;
  installed: boolean;
  needInstall: boolean;
  needStart: boolean;
  marks: Set<number>;
  timer: ReturnType<typeof setTimeout> | null;
}

interface Reply {
  installed?: unknown;
  events?: unknown;
}

export class AnnotationLoop {
  private readonly tabs = new Map<string, TabLoop>();
  // The script, fetched once for all tabs (again after a failed fetch).
  private code: Promise<string> | null = null;

  constructor(private readonly deps: AnnotationDeps) {}

  annotating(tabId: string): boolean {
    return this.tabs.get(tabId)?.active === true;
  }

  marks(tabId: string): number[] {
    return [...(this.tabs.get(tabId)?.marks ?? [])];
  }

  start(tabId: string, color: string): void {
    const existing = this.tabs.get(tabId);
    if (existing?.active) return;
    const loop: TabLoop = existing ?? {
      chain: Promise.resolve(),
      color,
      active: true,
      installed: false,
      needInstall: true,
      needStart: true,
      marks: new Set(),
      timer: null,
    };
    loop.color = color;
    loop.active = true;
    loop.needStart = true;
    if (!loop.installed) loop.needInstall = true;
    this.tabs.set(tabId, loop);
    this.catchUp(tabId, loop);
    this.schedulePoll(tabId, loop);
  }

  stop(tabId: string): Promise<void> {
    const loop = this.tabs.get(tabId);
    if (!loop?.active) return Promise.resolve();
    loop.active = false;
    if (loop.timer !== null) clearTimeout(loop.timer);
    loop.timer = null;
    return this.send(tabId, loop, { command: "stop" });
  }

  forget(tabId: string, id: number): Promise<void> {
    const loop = this.tabs.get(tabId);
    if (!loop) return Promise.resolve();
    loop.marks.delete(id);
    return this.send(tabId, loop, { command: "forget", id });
  }

  number(tabId: string, numbers: Array<[number, number]>): Promise<void> {
    const loop = this.tabs.get(tabId);
    if (!loop) return Promise.resolve();
    return this.send(tabId, loop, { command: "number", numbers });
  }

  // The tab is gone: nothing more is sent for it.
  drop(tabId: string): void {
    const loop = this.tabs.get(tabId);
    if (loop?.timer != null) clearTimeout(loop.timer);
    if (loop) loop.active = false;
    this.tabs.delete(tabId);
  }

  private script(): Promise<string> {
    this.code ??= this.deps.script().catch((error: unknown) => {
      this.code = null;
      throw error;
    });
    return this.code;
  }

  // Install and start, when either is still owed.
  private catchUp(tabId: string, loop: TabLoop): void {
    if (!loop.active) return;
    if (loop.needInstall) {
      loop.needInstall = false;
      void this.send(tabId, loop, { command: "install" });
    }
    if (loop.needStart) {
      loop.needStart = false;
      void this.send(tabId, loop, { command: "start", color: loop.color });
    }
  }

  private schedulePoll(tabId: string, loop: TabLoop): void {
    if (!loop.active || loop.timer !== null) return;
    loop.timer = setTimeout(() => {
      loop.timer = null;
      if (!loop.active) return;
      void this.send(tabId, loop, { command: "poll" }).then(() => this.schedulePoll(tabId, loop));
    }, ANNOTATE_POLL_MS);
  }

  // Commands to one tab go one after another.
  private send(tabId: string, loop: TabLoop, command: AnnotateCommand | { command: "install" }): Promise<void> {
    const run = async () => {
      let full: AnnotateCommand = command as AnnotateCommand;
      let reply: Reply | null = null;
      try {
        if (command.command === "install") full = { command: "install", code: await this.script() };
        reply = await this.deps.shell.invoke<Reply | null>("browser_view_annotate", { tabId, command: full });
      } catch {
        if (command.command === "install") loop.needInstall = true;
        if (command.command === "start") loop.needStart = true;
        return;
      }
      this.take(tabId, loop, command.command, reply);
    };
    loop.chain = loop.chain.then(run, run);
    return loop.chain;
  }

  private take(tabId: string, loop: TabLoop, sent: AnnotateCommand["command"], reply: Reply | null): void {
    const installed = reply?.installed === true;
    if (!installed) {
      // The page reloaded: its marks went with it, and the script is put back.
      if (loop.installed) {
        loop.installed = false;
        loop.marks.clear();
        this.deps.onEvent(tabId, { event: "ready" });
        loop.needInstall = true;
        loop.needStart = true;
      }
      if (sent === "install") loop.needInstall = true;
      if (sent === "install" || sent === "start") loop.needStart = true;
      if (sent !== "install" && sent !== "start") this.catchUp(tabId, loop);
      return;
    }
    loop.installed = true;
    const events = Array.isArray(reply?.events) ? reply.events : [];
    for (const raw of events) {
      const event = readAnnotationEvent(raw);
      if (!event) continue;
      if (event.event === "mark") {
        if (!loop.marks.has(event.id) && loop.marks.size >= MAX_MARKS) {
          void this.send(tabId, loop, { command: "forget", id: event.id });
          continue;
        }
        loop.marks.add(event.id);
      }
      this.deps.onEvent(tabId, event);
    }
    this.catchUp(tabId, loop);
  }
}
