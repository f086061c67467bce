import type { ShellApi } from "../shell";
import { sleep } from "../timing";

// Keeps the shell's native browser views in step with the panel's tabs.
// Views are drawn over the page, so whenever page elements must appear above
// one it is parked behind a snapshot of itself instead.

export interface ViewBounds {
  x: number;
  y: number;
  width: number;
  height: number;
  viewportWidth: number;
}

export interface DesiredView {
  tabId: string;
  url: string;
  entryKey: string;
  zoom: number;
  bounds: ViewBounds;
  covered: boolean;
}

export interface PanelTab {
  id: string;
  isWeb: boolean;
  // The address of the tab's current entry and that entry's key.
  url?: string;
  entryKey?: string;
}

export const KEEP_ALIVE_MAX = 3;
export const SPARE_VIEWS = 4;
export const SNAPSHOT_RACE_MS = 250;
export const SNAPSHOT_RETRIES = 3;
export const VIEW_WAIT_MS = 5_000;
export const VIEW_WAIT_POLL_MS = 50;

export interface ViewSyncDeps {
  tabs(): PanelTab[];
  activeTabId(): string | null;
  // The tab shows this text in place of the page.
  setNativeError(tabId: string, text: string): void;
  // Before a view closes: where the user was, so a new view opens there.
  rememberPage(tabId: string, page: { url?: string; title?: string; icon?: string }): void;
  // Shows the snapshot behind a parked view (null removes it).
  setSnapshot(tabId: string | null, png: Uint8Array | null, bounds: ViewBounds | null): void;
  // Asks for a fresh recomputation of the desired state.
  requestResync(): void;
}

// The shell's refusals in the panel's own words.
export function nativeErrorText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  if (text.includes("public web")) return "This address can't open in the browser panel. It only opens public websites.";
  if (text.includes("local addresses")) return "This local address can't open here. Type it in the address bar to open it.";
  if (text.includes("Zelvo's own") || text.includes("Yarv Bot's own")) {
    return "This is Yarv Bot's own address, so it can't open in the browser panel.";
  }
  return text;
}

const sameBounds = (a: ViewBounds | undefined | null, b: ViewBounds | undefined | null) =>
  !!a && !!b && a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height && a.viewportWidth === b.viewportWidth;

const sameDesired = (a: DesiredView | null, b: DesiredView | null) =>
  a === b ||
  (!!a &&
    !!b &&
    a.tabId === b.tabId &&
    a.url === b.url &&
    a.entryKey === b.entryKey &&
    a.zoom === b.zoom &&
    a.covered === b.covered &&
    sameBounds(a.bounds, b.bounds));

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

function withDeadline<T>(promise: Promise<T>, ms: number): Promise<T | undefined> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(undefined), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function asBytes(reply: unknown): Uint8Array | null {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  return null;
}

export class ViewSync {
  // tab -> the entry key its view was last pointed at.
  readonly views = new Map<string, string>();
  readonly keptAlive: string[] = [];
  readonly granted = new Map<string, string>();
  private readonly bounds = new Map<string, ViewBounds>();
  private readonly zoomSent = new Map<string, number>();
  private readonly lastUrl = new Map<string, { url: string; entryKey: string }>();
  private readonly pageInfo = new Map<string, { url?: string; title?: string; icon?: string }>();
  private recent: string[] = [];
  shown: string | null = null;
  parked: string | null = null;
  private snapshotOf: string | null = null;
  private generation = 0;
  private applied: DesiredView | null | undefined = undefined;
  private applying = false;
  private waiting: { state: DesiredView | null } | null = null;
  private snapshotFailures = 0;
  // Background views being made or pointed at their entry.
  private readonly preparing = new Set<string>();
  private lastAnyBounds: ViewBounds | null = null;
  // Whether the panel is on screen (set by the panel).
  panelMounted = false;
  private idle: Promise<void> = Promise.resolve();
  private settleIdle: (() => void) | null = null;

  constructor(
    private readonly shell: ShellApi,
    private readonly deps: ViewSyncDeps,
  ) {}

  // The address a new view of this tab opens at: the last one reported for
  // the same entry, else the entry's own.
  addressFor(tabId: string, entryKey: string, entryUrl: string): string {
    const last = this.lastUrl.get(tabId);
    return last && last.entryKey === entryKey ? last.url : entryUrl;
  }

  // Resolves once no application is running or waiting.
  whenIdle(): Promise<void> {
    return this.idle;
  }

  // A newly computed desired state; applied when it differs from the last
  // one applied, one at a time, the latest waiting one replacing others.
  update(state: DesiredView | null): void {
    if (this.applying) {
      this.waiting = { state };
      return;
    }
    if (this.applied !== undefined && sameDesired(this.applied, state)) {
      this.evict();
      return;
    }
    this.applying = true;
    this.idle = new Promise((resolve) => (this.settleIdle = resolve));
    void this.run(state);
  }

  private async run(state: DesiredView | null): Promise<void> {
    let next: DesiredView | null = state;
    for (;;) {
      this.applied = next;
      try {
        await this.apply(next);
      } catch {
        // Each step reports its own failure.
      }
      this.evict();
      const waiting = this.waiting;
      this.waiting = null;
      if (!waiting || sameDesired(waiting.state, this.applied ?? null)) break;
      next = waiting.state;
    }
    this.applying = false;
    this.settleIdle?.();
  }

  // The tab is pointed at `url`: its grant covers its own origin only, so
  // any other address ends it here, as the shell ends its own grant when
  // the tab opens that address (and makes the tab's view anew for it).
  pointedAt(tabId: string, url: string): void {
    const origin = this.granted.get(tabId);
    if (origin && originOf(url) !== origin) this.granted.delete(tabId);
  }

  private forgetLocal(tabId: string): boolean {
    const origin = this.granted.get(tabId);
    if (!origin) return true;
    const url = this.pageInfo.get(tabId)?.url ?? this.lastUrl.get(tabId)?.url;
    return !(url && originOf(url) === origin);
  }

  private async apply(state: DesiredView | null): Promise<void> {
    if (!state) {
      await this.shell.invoke("browser_view_show", { tabId: null });
      this.shown = null;
      this.parked = null;
      this.deps.setSnapshot(null, null, null);
      return;
    }
    const tabId = state.tabId;
    // A covered tab whose view is neither on screen nor parked (a new tab,
    // or one switched to whose view is hidden) is shown first, so that it
    // can be photographed and parked; otherwise the previous tab's view
    // would stay on screen.
    if (!state.covered || (this.shown !== tabId && this.parked !== tabId)) {
      await this.show(state);
      if (!state.covered) {
        this.snapshotFailures = 0;
        return;
      }
    }
    if (this.shown !== tabId && this.parked !== tabId) return;
    await this.park(state);
  }

  private async show(state: DesiredView): Promise<void> {
    const { tabId } = state;
    const generation = this.generation;
    const existed = this.views.get(tabId);
    const url = this.addressFor(tabId, state.entryKey, state.url);
    try {
      await this.shell.invoke("browser_view_show", { tabId, url, bounds: state.bounds });
      if (generation !== this.generation) {
        // The panel went away while the view was being made.
        await this.shell.invoke("browser_view_close", { tabId, forgetLocal: this.forgetLocal(tabId) }).catch(() => undefined);
        return;
      }
      this.views.set(tabId, state.entryKey);
      this.shown = tabId;
      this.parked = null;
      this.deps.setSnapshot(null, null, null);
      this.snapshotOf = null;
      this.bounds.set(tabId, state.bounds);
      this.lastAnyBounds = state.bounds;
      if (existed !== undefined && existed !== state.entryKey) {
        await this.shell.invoke("browser_view_navigate", { tabId, url: state.url });
        this.zoomSent.delete(tabId);
      }
      if ((this.zoomSent.get(tabId) ?? 1) !== state.zoom) {
        await this.shell.invoke("browser_view_zoom", { tabId, zoom: state.zoom });
        this.zoomSent.set(tabId, state.zoom);
      }
      this.recent = [...this.recent.filter((t) => t !== tabId), tabId];
    } catch (error) {
      this.deps.setNativeError(tabId, nativeErrorText(error));
      throw error;
    }
  }

  private async snapshot(tabId: string, bounds: ViewBounds): Promise<boolean> {
    let png: Uint8Array | null = null;
    try {
      png = asBytes(await withDeadline(this.shell.invoke<unknown>("browser_capture", { tabId }), SNAPSHOT_RACE_MS));
    } catch {
      png = null;
    }
    if (!png || png.length === 0) return false;
    this.deps.setSnapshot(tabId, png, bounds);
    this.snapshotOf = tabId;
    return true;
  }

  private async park(state: DesiredView): Promise<void> {
    const { tabId } = state;
    const generation = this.generation;
    if (this.parked !== tabId) {
      const last = this.bounds.get(tabId) ?? state.bounds;
      if (this.snapshotOf !== tabId && !(await this.snapshot(tabId, last))) {
        // Never park blind: the view stays shown, and a few more tries follow.
        if (++this.snapshotFailures <= SNAPSHOT_RETRIES) {
          this.applied = undefined;
          this.deps.requestResync();
        }
        return;
      }
      if (generation !== this.generation) return;
      await this.shell.invoke("browser_view_show", { tabId, bounds: last, parked: true });
      this.parked = tabId;
      this.shown = null;
      this.snapshotFailures = 0;
    }
    let changed = false;
    if (!sameBounds(this.bounds.get(tabId), state.bounds)) {
      await this.shell.invoke("browser_view_show", { tabId, bounds: state.bounds, parked: true });
      this.bounds.set(tabId, state.bounds);
      changed = true;
    }
    if ((this.zoomSent.get(tabId) ?? 1) !== state.zoom) {
      await this.shell.invoke("browser_view_zoom", { tabId, zoom: state.zoom });
      this.zoomSent.set(tabId, state.zoom);
      changed = true;
    }
    if (changed) await this.snapshot(tabId, state.bounds);
  }

  // The page under a parked view changed (a find marked a match): its
  // picture is taken again.
  refreshSnapshot(tabId: string): void {
    if (this.parked !== tabId) return;
    const bounds = this.bounds.get(tabId);
    if (bounds) void this.snapshot(tabId, bounds);
  }

  // Closes views of tabs that are gone, then the least recently shown
  // spares beyond the allowance.
  evict(): void {
    const tabs = new Map(this.deps.tabs().map((t) => [t.id, t]));
    for (const tabId of [...this.views.keys()]) {
      if (!tabs.get(tabId)?.isWeb) this.closeView(tabId);
    }
    const active = this.deps.activeTabId();
    const spare = () => [...this.views.keys()].filter((t) => !this.keptAlive.includes(t)).length;
    while (spare() > SPARE_VIEWS) {
      const victim =
        this.recent.find((t) => this.views.has(t) && t !== active && !this.keptAlive.includes(t)) ??
        [...this.views.keys()].find((t) => t !== active && !this.keptAlive.includes(t));
      if (!victim) break;
      this.closeView(victim);
    }
  }

  closeView(tabId: string): void {
    const info = this.pageInfo.get(tabId);
    const last = this.lastUrl.get(tabId);
    this.deps.rememberPage(tabId, { ...info, url: last?.url ?? info?.url });
    const forgetLocal = this.forgetLocal(tabId);
    this.views.delete(tabId);
    this.bounds.delete(tabId);
    this.zoomSent.delete(tabId);
    this.lastUrl.delete(tabId);
    this.pageInfo.delete(tabId);
    this.recent = this.recent.filter((t) => t !== tabId);
    if (this.shown === tabId) this.shown = null;
    if (this.parked === tabId) this.parked = null;
    if (this.snapshotOf === tabId) this.snapshotOf = null;
    this.shell.invoke("browser_view_close", { tabId, forgetLocal }).catch(() => undefined);
  }

  // The panel goes away: late replies must not bring views back.
  unmount(): void {
    this.generation++;
    this.waiting = null;
    this.applied = undefined;
    this.snapshotOf = null;
    this.deps.setSnapshot(null, null, null);
    for (const tabId of [...this.views.keys()]) if (!this.keptAlive.includes(tabId)) this.closeView(tabId);
    this.shown = null;
    this.parked = null;
    if (this.views.size > 0) this.shell.invoke("browser_view_show", { tabId: null }).catch(() => undefined);
  }

  // The shell closed every view (browsing data was cleared): nothing the
  // page knew of them holds any more, and late replies must not revive one.
  reset(): void {
    this.generation++;
    this.waiting = null;
    this.applied = undefined;
    for (const map of [this.views, this.granted, this.bounds, this.zoomSent, this.lastUrl, this.pageInfo]) map.clear();
    this.keptAlive.splice(0);
    this.recent = [];
    this.shown = null;
    this.parked = null;
    this.snapshotOf = null;
    this.deps.setSnapshot(null, null, null);
  }

  // A kept-alive tab the agent works in: its view is made in the background
  // when it has none, or pointed at the tab's current entry.
  async prepareBackground(): Promise<void> {
    const tabs = new Map(this.deps.tabs().map((t) => [t.id, t]));
    await Promise.all(
      [...this.keptAlive].map(async (tabId) => {
        const tab = tabs.get(tabId);
        if (!tab?.isWeb || !tab.url || tab.entryKey === undefined) return;
        if (tabId === this.shown || tabId === this.parked || this.preparing.has(tabId)) return;
        if (this.views.get(tabId) === tab.entryKey) return;
        const generation = this.generation;
        this.preparing.add(tabId);
        try {
          if (this.views.has(tabId)) {
            await this.shell.invoke("browser_view_navigate", { tabId, url: tab.url });
            this.zoomSent.delete(tabId);
          } else {
            const url = this.addressFor(tabId, tab.entryKey, tab.url);
            await this.shell.invoke("browser_view_open_background", { tabId, url, bounds: this.backgroundBounds(tabId) });
          }
          if (generation !== this.generation) return;
          this.views.set(tabId, tab.entryKey);
        } catch (error) {
          this.deps.setNativeError(tabId, nativeErrorText(error));
          const at = this.keptAlive.indexOf(tabId);
          if (at >= 0) this.keptAlive.splice(at, 1);
        } finally {
          this.preparing.delete(tabId);
        }
      }),
    );
  }

  private backgroundBounds(tabId: string): ViewBounds {
    const known = this.bounds.get(tabId) ?? this.lastAnyBounds;
    if (known) return known;
    const width = typeof window === "undefined" ? 0 : window.innerWidth;
    const height = typeof window === "undefined" ? 0 : window.innerHeight;
    return { x: 0, y: 0, width: Math.round(width / 2), height, viewportWidth: width };
  }

  // The agent is done with the tab.
  release(tabId: string): void {
    const at = this.keptAlive.indexOf(tabId);
    if (at < 0) return;
    this.keptAlive.splice(at, 1);
    if (this.views.has(tabId) && tabId !== this.shown && !this.panelMounted) this.closeView(tabId);
  }

  // Whether the tab's view exists and is ready, waiting up to `limitMs`.
  async waitForView(tabId: string, limitMs = VIEW_WAIT_MS): Promise<boolean> {
    const until = Date.now() + limitMs;
    for (;;) {
      if (this.views.has(tabId) && !this.preparing.has(tabId)) return true;
      if (Date.now() >= until) return false;
      await sleep(VIEW_WAIT_POLL_MS);
    }
  }

  keepAlive(tabId: string): void {
    const at = this.keptAlive.indexOf(tabId);
    if (at >= 0) this.keptAlive.splice(at, 1);
    this.keptAlive.push(tabId);
    while (this.keptAlive.length > KEEP_ALIVE_MAX) {
      const oldest = this.keptAlive.shift()!;
      if (oldest !== this.shown && oldest !== this.parked && this.views.has(oldest)) this.closeView(oldest);
    }
  }

  // Events of the shell's views that bear on the bookkeeping.
  onEvent(event: { kind: string; tabId?: string; url?: string; title?: string; icon?: string | null; loading?: boolean; error?: string }, entryKeyOf: (tabId: string) => string | null): void {
    const tabId = event.tabId;
    if (!tabId) return;
    const info = this.pageInfo.get(tabId) ?? {};
    switch (event.kind) {
      case "url":
      case "load": {
        if (!event.url) break;
        info.url = event.url;
        const entryKey = entryKeyOf(tabId);
        if (entryKey !== null && /^https?:/i.test(event.url)) this.lastUrl.set(tabId, { url: event.url, entryKey });
        if (event.kind === "load" && event.loading === false && this.parked === tabId) {
          const bounds = this.bounds.get(tabId);
          if (bounds) void this.snapshot(tabId, bounds);
        }
        break;
      }
      case "title":
        if (event.title !== undefined) info.title = event.title;
        break;
      case "history":
        if (event.icon) info.icon = event.icon;
        break;
      case "failed":
        this.closeView(tabId);
        this.deps.setNativeError(tabId, nativeErrorText(event.error ?? ""));
        return;
    }
    this.pageInfo.set(tabId, info);
  }
}

// ---- new tabs opened by pages ------------------------------------------------------

export const NEW_TAB_LIMIT = 3;
export const NEW_TAB_WINDOW_MS = 60_000;
export const PROMPT_TOAST_THROTTLE_MS = 1_000;

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url.slice(0, 80);
  }
}

export interface NewTabDeps {
  openTab(url: string, fromTabId: string): void;
  openExternal(url: string): void;
  // One toast id for all such questions: a later one replaces the earlier.
  ask(message: string, onOpen: () => void): void;
  tabAddress(tabId: string): string;
  now?: () => number;
}

export class NewTabRequests {
  private opened: number[] = [];
  private lastAsked = -Infinity;
  private readonly now: () => number;

  constructor(private readonly deps: NewTabDeps) {
    this.now = deps.now ?? Date.now;
  }

  private askOnce(tabId: string, url: string, onOpen: () => void): void {
    const at = this.now();
    if (at - this.lastAsked < PROMPT_TOAST_THROTTLE_MS) return;
    this.lastAsked = at;
    this.deps.ask(`${hostOf(this.deps.tabAddress(tabId))} wants to open ${url}`, onOpen);
  }

  newTab(tabId: string, url: string): void {
    const at = this.now();
    this.opened = this.opened.filter((t) => at - t < NEW_TAB_WINDOW_MS);
    if (this.opened.length < NEW_TAB_LIMIT) {
      this.opened.push(at);
      this.deps.openTab(url, tabId);
      return;
    }
    this.askOnce(tabId, url, () => this.deps.openTab(url, tabId));
  }

  refused(tabId: string, url: string): void {
    this.askOnce(tabId, url, () => this.deps.openTab(url, tabId));
  }

  external(tabId: string, url: string): void {
    this.askOnce(tabId, url, () => this.deps.openExternal(url));
  }
}
