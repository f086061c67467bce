import { BACKEND_ROUTES } from "../backend/routes";
import { responseError } from "../http/client";
import { openOutside } from "../links/contentLinks";
import { chatIntake } from "../chatIntake";
import { NativeFiles } from "../native/files";
import type { ShellApi } from "../shell";
import { BrowserAgent } from "./agent";
import { AnnotationLoop, type AnnotationEvent } from "./annotation";
import { runBrowserTool, type ToolCall } from "./agentTools";
import { RUNNABLE_EXTENSIONS } from "../shared/runnableExtensions";
import type { KeyValueStore } from "../storage";
import { downloadFolderFor } from "./downloadFolder";
import { BrowserDownloads, type DownloadPrefs, type QueuedPrompt } from "./downloads";
import { listenBrowserEvents } from "./events";
import { FileHandOff } from "./fileHandOff";
import { BrowserHistory, PRUNE_INTERVAL_MS } from "./history";
import { nameForContent, openTyped, pageSaveName, savePageDownload, screenshotName } from "./pageFiles";
import { NewTabRequests, ViewSync, hostOf, type ViewBounds } from "./viewSync";

// The browser panel's tabs and the parts that keep the shell's views, its
// events and its downloads in step with them. One per page load: the tabs
// outlive the panel being closed or the chat being left.

export const BROWSER_PREFS_KEY = "zelvo_browser_prefs";
export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
export const SHOWN_WAIT_MS = 1_500;

export interface BrowserPrefs extends DownloadPrefs {
  saveHistory: boolean;
  historyRetentionDays: number;
  defaultZoom: number;
  openLinksInBrowser: boolean;
  openFilesInBrowser: boolean;
}

const DEFAULT_PREFS: BrowserPrefs = {
  askWhereToSave: false,
  askBeforeDownloading: true,
  saveDownloadHistory: true,
  saveHistory: true,
  historyRetentionDays: 0,
  defaultZoom: 1,
  openLinksInBrowser: false,
  openFilesInBrowser: true,
};

export function loadBrowserPrefs(local: KeyValueStore): BrowserPrefs {
  try {
    const raw = local.get(BROWSER_PREFS_KEY);
    const parsed: unknown = raw ? JSON.parse(raw) : {};
    if (!parsed || typeof parsed !== "object") return { ...DEFAULT_PREFS };
    const out = { ...DEFAULT_PREFS };
    for (const key of Object.keys(DEFAULT_PREFS) as Array<keyof BrowserPrefs>) {
      const value = (parsed as Record<string, unknown>)[key];
      if (typeof value === typeof DEFAULT_PREFS[key]) (out as Record<string, unknown>)[key] = value;
    }
    return out;
  } catch {
    return { ...DEFAULT_PREFS };
  }
}

export interface ShownFile {
  blob: Blob;
  name: string;
  type: string;
}

export interface BrowserTab {
  id: string;
  // A web page in a native view, or a file the page shows itself.
  kind: "web" | "file";
  file?: ShownFile;
  // The address of the tab's current entry, and that entry's key.
  url: string;
  entryKey: string;
  // What the address bar shows: the page's own address once it reported one.
  address: string;
  title: string;
  icon: string | null;
  loading: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  zoom: number;
  muted: boolean;
  error: string | null;
  // The last address that opened without an error.
  lastGood: string | null;
  temporary: boolean;
  openerUrl?: string;
}

export interface Snapshot {
  tabId: string;
  url: string;
  bounds: ViewBounds;
}

export interface Question {
  message: string;
  // The button that says yes ("Open" when none).
  action?: string;
  open(): void;
  // The user said no.
  cancel?(): void;
}

// The colour of the user's marks on a page, and of the agent's cursor.
export const ANNOTATE_COLOR = "#f5a524";
export const AGENT_CURSOR_COLOR = "#3b82f6";

export interface PageNote {
  id: number;
  quote: string;
  alt: string;
  image: boolean;
  area: boolean;
}

let idCounter = 0;
const newTabId = () => `t${Date.now().toString(36)}${(idCounter++).toString(36)}`;
let entryCounter = 0;
const newEntryKey = (tabId: string) => `${tabId}-${++entryCounter}`;

// What the user typed, as an address: a bare host gets a scheme, plain
// http for this machine's own names.
export function typedAddress(text: string): string {
  const trimmed = text.trim();
  if (!trimmed) return "";
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed)) return trimmed;
  const local = /^(localhost|127(?:\.\d{1,3}){3}|\[::1\])(?::\d+)?(?:[/?#]|$)/i.test(trimmed);
  return `${local ? "http" : "https"}://${trimmed}`;
}

export interface PanelDeps {
  shell: ShellApi;
  local: KeyValueStore;
  toast(title: string, body?: string, options?: { action?: { label: string; run(): void } }): void;
  openExternal(url: string): void;
  now?: () => Date;
  // False in an ordinary browser: `shell` then answers nothing, pages show
  // in frames fed by the backend and files go out as the browser's own
  // downloads.
  desktop?: boolean;
  // Where a screenshot goes when the chat can take it.
  chat?: { offer(files: File[]): boolean };
}

// What the page needs of the quit confirmation's activity flags.
export interface DownloadActivity {
  setDownload(id: string, active: boolean): void;
}

// The stand-in for the shell in an ordinary browser: every command fails,
// so the panel asks for no views and falls back to frames.
export const NO_SHELL: ShellApi = {
  invoke: () => Promise.reject(new Error("This needs the Zelvo desktop app.")),
  listen: () => () => undefined,
};

export class BrowserPanelRuntime {
  tabs: BrowserTab[] = [];
  activeId: string | null = null;
  open = false;
  // Whether the shell offers native views, once asked (null until known).
  supported: boolean | null = null;
  layered: boolean | null = null;
  mounted = false;
  prompt: QueuedPrompt | null = null;
  question: Question | null = null;
  snapshot: Snapshot | null = null;
  popoverOpen = false;
  readonly sync: ViewSync;
  readonly downloads: BrowserDownloads;
  readonly newTabs: NewTabRequests;
  readonly files: FileHandOff;
  readonly history: BrowserHistory;
  readonly agent: BrowserAgent;
  readonly annotations: AnnotationLoop;
  // The user's notes per tab, newest last.
  notes = new Map<string, PageNote[]>();
  private backend: { request(path: string): Promise<Response> } | null = null;
  private pruneTimer: ReturnType<typeof setInterval> | null = null;
  private version = 0;
  private readonly listeners = new Set<() => void>();
  private resyncHandler: (() => void) | null = null;
  private listening: Promise<unknown> | null = null;
  private layeredAsked: Promise<boolean> | null = null;
  private inputOpened = false;
  private activity: DownloadActivity | null = null;
  readonly desktop: boolean;

  constructor(private readonly deps: PanelDeps) {
    const { shell } = deps;
    this.desktop = deps.desktop !== false;
    this.history = new BrowserHistory(deps.local, () => (deps.now ?? (() => new Date()))().getTime());
    this.history.prune(loadBrowserPrefs(deps.local).historyRetentionDays);
    this.sync = new ViewSync(shell, {
      tabs: () => this.tabs.map((t) => ({ id: t.id, isWeb: t.kind === "web", url: t.url, entryKey: t.entryKey })),
      activeTabId: () => this.activeId,
      setNativeError: (tabId, text) => this.patchTab(tabId, { error: text, loading: false }),
      rememberPage: (tabId, page) => {
        const tab = this.tab(tabId);
        if (!tab) return;
        const moved = page.url && page.url !== tab.url;
        this.patchTab(tabId, {
          ...(moved ? { url: page.url, entryKey: newEntryKey(tabId), address: page.url } : {}),
          ...(page.title ? { title: page.title } : {}),
          ...(page.icon ? { icon: page.icon } : {}),
        });
      },
      setSnapshot: (tabId, png, bounds) => this.setSnapshot(tabId, png, bounds),
      requestResync: () => this.resyncHandler?.(),
    });
    this.downloads = new BrowserDownloads({
      shell,
      local: deps.local,
      runnable: RUNNABLE_EXTENSIONS,
      prefs: () => loadBrowserPrefs(deps.local),
      tab: (tabId) => {
        const tab = this.tab(tabId);
        return tab
          ? { isWeb: tab.kind === "web", url: tab.address || tab.url, openerUrl: tab.openerUrl, temporary: tab.temporary }
          : null;
      },
      created: (tabId) => this.tab(tabId) !== null,
      toast: (title, body) => deps.toast(title, body),
      showPrompt: (prompt) => {
        this.prompt = prompt;
        this.changed();
      },
      popoverShowing: () => this.popoverOpen,
      store: { load: () => this.history.downloads(), save: (list) => this.history.setDownloads(list) },
      folder: () => (this.desktop ? downloadFolderFor(shell).path() : null),
      activity: (id, active) => {
        this.activity?.setDownload(`browser:${id}`, active);
        this.changed();
      },
    });
    this.files = new FileHandOff(shell);
    this.newTabs = new NewTabRequests({
      openTab: (url, fromTabId) => {
        const from = this.tab(fromTabId);
        this.addTab(url, { openerUrl: from?.address, temporary: from?.temporary ?? false });
      },
      openExternal: (url) => deps.openExternal(url),
      ask: (message, onOpen) => {
        this.question?.cancel?.();
        this.question = { message, open: onOpen };
        this.changed();
      },
      tabAddress: (tabId) => this.tab(tabId)?.address ?? "",
    });
    this.agent = new BrowserAgent({
      shell,
      views: this.sync,
      historyStep: (tabId, action) => this.action(tabId, action),
      approve: (tabId) => this.askToRun(tabId),
      cursor: () => ({
        color: AGENT_CURSOR_COLOR,
        still: typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches,
      }),
    });
    this.annotations = new AnnotationLoop({
      shell,
      script: () => this.annotationScript(),
      onEvent: (tabId, event) => this.onAnnotation(tabId, event),
    });
  }

  // Running downloads hold up a quit: the page's activity flags hear of them.
  useActivity(activity: DownloadActivity): void {
    this.activity = activity;
  }

  // Where the annotation script comes from: the backend the page talks to.
  useBackend(backend: { request(path: string): Promise<Response> }): void {
    this.backend = backend;
  }

  private async annotationScript(): Promise<string> {
    if (!this.backend) throw new Error("The backend is not known yet.");
    const response = await this.backend.request(BACKEND_ROUTES.browserAnnotateScript);
    if (!response.ok) throw new Error(await responseError(response));
    return response.text();
  }

  // ---- the user's notes on a page ----

  toggleAnnotate(tabId: string): void {
    if (this.annotations.annotating(tabId)) void this.annotations.stop(tabId);
    else this.annotations.start(tabId, ANNOTATE_COLOR);
    this.changed();
  }

  private onAnnotation(tabId: string, event: AnnotationEvent): void {
    const notes = this.notes.get(tabId) ?? [];
    switch (event.event) {
      case "ready":
        // A page (re)loaded with the script: notes of the page before are gone.
        this.notes.set(tabId, []);
        break;
      case "escape":
        void this.annotations.stop(tabId);
        break;
      case "mark": {
        const { id, quote, alt, image, area } = event;
        this.notes.set(tabId, [...notes.filter((n) => n.id !== id), { id, quote, alt, image, area }]);
        // Each mark carries its place in the list as its number on the page.
        const list = this.notes.get(tabId)!;
        void this.annotations.number(tabId, list.map((n, i) => [n.id, i + 1] as [number, number]));
        break;
      }
      default:
        return;
    }
    this.changed();
  }

  forgetNote(tabId: string, id: number): void {
    this.notes.set(tabId, (this.notes.get(tabId) ?? []).filter((n) => n.id !== id));
    void this.annotations.forget(tabId, id);
    this.changed();
  }

  // The tab the assistant's browser tools act in: the active tab when it
  // shows a web page, else the last web tab that does.
  agentTabId(): string | null {
    const web = (t: BrowserTab | null) => !!t && t.kind === "web" && !!t.url;
    if (web(this.active)) return this.activeId;
    return [...this.tabs].reverse().find(web)?.id ?? null;
  }

  runTool(call: ToolCall): Promise<string> {
    return runBrowserTool(this.agent, this.agentTabId(), call);
  }

  // Asks the user before a script of the assistant runs on the tab's page.
  // The panel opens on the tab, so the user sees the page it would run on.
  private askToRun(tabId: string): Promise<boolean> {
    if (this.tab(tabId)) this.activeId = tabId;
    this.setOpen(true);
    return new Promise((resolve) => {
      const previous = this.question;
      previous?.cancel?.();
      this.question = {
        message: `Allow the assistant to run a script on ${hostOf(this.tab(tabId)?.address ?? "") || "this page"}?`,
        action: "Run",
        open: () => resolve(true),
        cancel: () => resolve(false),
      };
      this.changed();
    });
  }

  // ---- store ----

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  tab(tabId: string | null): BrowserTab | null {
    return this.tabs.find((t) => t.id === tabId) ?? null;
  }

  get active(): BrowserTab | null {
    return this.tab(this.activeId);
  }

  private patchTab(tabId: string, change: Partial<BrowserTab>): void {
    let hit = false;
    this.tabs = this.tabs.map((t) => {
      if (t.id !== tabId) return t;
      hit = true;
      return { ...t, ...change };
    });
    if (hit) this.changed();
  }

  // ---- start ----

  // Asks once whether the shell offers views; events are taken from then on.
  async start(): Promise<void> {
    if (this.supported === null) {
      try {
        this.supported = (await this.deps.shell.invoke<boolean>("browser_view_supported")) === true;
      } catch {
        this.supported = false;
      }
      this.changed();
    }
    if (!this.supported) return;
    // A finished download's notice names the folder it went to.
    downloadFolderFor(this.deps.shell).load().catch(() => undefined);
    this.pruneTimer ??= setInterval(
      () => this.history.prune(loadBrowserPrefs(this.deps.local).historyRetentionDays),
      PRUNE_INTERVAL_MS,
    );
    this.listening ??= listenBrowserEvents(this.deps.shell, {
      views: this.sync,
      downloads: this.downloads,
      newTabs: this.newTabs,
      tabKind: (tabId) => {
        const tab = this.tab(tabId);
        return tab ? (tab.kind === "web" ? "web" : "other") : null;
      },
      entryKeyOf: (tabId) => this.tab(tabId)?.entryKey ?? null,
      updateTab: (tabId, change) => this.onTabEvent(tabId, change),
    });
    await this.listening;
    this.layeredAsked ??= this.deps.shell.invoke<boolean>("browser_view_layered").then(
      (v) => v === true,
      () => false,
    );
    this.layered = await this.layeredAsked;
    this.changed();
  }

  setResyncHandler(fn: (() => void) | null): void {
    this.resyncHandler = fn;
  }

  setMounted(mounted: boolean): void {
    if (this.mounted === mounted) return;
    this.mounted = mounted;
    this.sync.panelMounted = mounted;
    if (!mounted) {
      this.sync.unmount();
      // The panel never asks for input regions, so the open one is sent once.
      if (!this.inputOpened) {
        this.inputOpened = true;
        this.deps.shell.invoke("browser_view_input", { blocked: false, exclude: [] }).catch(() => undefined);
      }
    }
  }

  setOpen(open: boolean): void {
    this.open = open;
    if (open && this.tabs.length === 0) this.addTab("");
    this.changed();
  }

  // ---- preferences ----

  prefs(): BrowserPrefs {
    return loadBrowserPrefs(this.deps.local);
  }

  // A shorter retention takes effect at once.
  setPrefs(change: Partial<BrowserPrefs>): void {
    const before = this.prefs();
    const next = { ...before, ...change };
    this.deps.local.set(BROWSER_PREFS_KEY, JSON.stringify(next));
    if (next.historyRetentionDays !== before.historyRetentionDays) this.history.prune(next.historyRetentionDays);
    this.changed();
  }

  // The panel's "Clear browsing data": its own lists first, then the sites'
  // data in the shell, which closes every view.
  async clearBrowsingData(): Promise<void> {
    this.downloads.clearHistory();
    this.history.clear();
    try {
      if ((await this.deps.shell.invoke<boolean>("browser_view_supported")) === true) {
        await this.deps.shell.invoke("browser_view_clear_data", { closeViews: true });
        this.sync.reset();
      }
      this.deps.toast("Browsing data cleared");
    } catch {
      this.deps.toast("Couldn't clear site data. Try again.");
    }
    this.changed();
  }

  // ---- tabs ----

  addTab(
    url: string,
    options: { openerUrl?: string; temporary?: boolean; background?: boolean; file?: ShownFile } = {},
  ): string {
    const id = newTabId();
    const prefs = loadBrowserPrefs(this.deps.local);
    this.tabs = [
      ...this.tabs,
      {
        id,
        kind: options.file ? "file" : "web",
        file: options.file,
        url,
        entryKey: newEntryKey(id),
        address: url,
        title: options.file ? options.file.name : url ? hostOf(url) : "New tab",
        icon: null,
        loading: false,
        canGoBack: false,
        canGoForward: false,
        zoom: prefs.defaultZoom,
        muted: false,
        error: null,
        lastGood: null,
        temporary: options.temporary ?? false,
        openerUrl: options.openerUrl,
      },
    ];
    if (!options.background || this.activeId === null) this.activeId = id;
    this.changed();
    return id;
  }

  // A file produced in the chat, shown in a tab of its own.
  openFile(file: ShownFile): string {
    const id = this.addTab("", { file });
    this.setOpen(true);
    return id;
  }

  // Saves a shown file as a download of the page's own.
  async saveFile(file: ShownFile): Promise<void> {
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await file.blob.arrayBuffer());
    } catch {
      this.deps.toast(`Couldn't download ${file.name}`);
      return;
    }
    await this.savePageProduced(bytes, file.name, file.type, "");
  }

  // A file the page produced, saved as a download: in the shell into the
  // download folder (or where the user says, when asked), recorded in the
  // panel's list; in a browser as the browser's own download. A file that
  // came from a web address is allowed, refused or asked about first, as a
  // page's own download would be.
  async savePageProduced(bytes: Uint8Array, name: string, contentType: string, source: string, tabId?: string): Promise<void> {
    const fullName = nameForContent(name, contentType);
    if (/^https?:\/\//i.test(source) && !(await this.downloads.decidePageSave(tabId ?? "", fullName, source))) return;
    if (!this.desktop) {
      new NativeFiles(null).browserDownload(new Blob([bytes as BlobPart], { type: contentType }), fullName);
      return;
    }
    try {
      const saved = await savePageDownload(this.deps.shell, bytes, name, contentType, {
        askWhereToSave: loadBrowserPrefs(this.deps.local).askWhereToSave,
        source,
      });
      if (saved) this.downloads.onPageSaved(saved, /^https?:\/\//i.test(source) ? source : "");
    } catch {
      this.deps.toast(`Couldn't download ${fullName}`);
    }
  }

  // "Save page as…": the page's document as HTML, through the tab's agent.
  async savePage(tabId: string): Promise<void> {
    const tab = this.tab(tabId);
    if (!tab || tab.kind !== "web" || !tab.url) return;
    type PageReply = { html?: unknown; title?: unknown; url?: unknown } | null;
    let page: PageReply = null;
    try {
      if (await this.sync.waitForView(tabId, SHOWN_WAIT_MS))
        page = (await this.agent.read(tabId, { op: "page" })) as PageReply;
    } catch {
      page = null;
    }
    if (!page || typeof page.html !== "string") {
      this.deps.toast("Couldn't save this page");
      return;
    }
    const source = typeof page.url === "string" && page.url ? page.url : tab.address || tab.url;
    const title = typeof page.title === "string" && page.title ? page.title : tab.title;
    const name = pageSaveName(hostOf(source) || null, title || null);
    await this.savePageProduced(new TextEncoder().encode(page.html), name, "text/html", source, tabId);
  }

  selectTab(tabId: string): void {
    if (!this.tab(tabId)) return;
    this.activeId = tabId;
    this.changed();
  }

  closeTab(tabId: string): void {
    const at = this.tabs.findIndex((t) => t.id === tabId);
    if (at < 0) return;
    this.tabs = this.tabs.filter((t) => t.id !== tabId);
    this.annotations.drop(tabId);
    this.notes.delete(tabId);
    if (this.activeId === tabId) this.activeId = this.tabs[Math.min(at, this.tabs.length - 1)]?.id ?? null;
    // A closed tab takes the local site data it was granted with it.
    const granted = this.sync.granted.delete(tabId);
    if (this.sync.views.has(tabId)) this.sync.closeView(tabId);
    else if (granted)
      this.deps.shell.invoke("browser_view_close", { tabId, forgetLocal: true }).catch(() => undefined);
    this.changed();
  }

  // Points the tab at a new entry.
  private go(tabId: string, url: string): void {
    this.sync.pointedAt(tabId, url);
    this.patchTab(tabId, {
      kind: "web",
      file: undefined,
      url,
      entryKey: newEntryKey(tabId),
      address: url,
      error: null,
      title: hostOf(url),
      loading: true,
    });
  }

  // The address bar's submit.
  async submitAddress(tabId: string, text: string): Promise<void> {
    const url = typedAddress(text);
    if (!url) return;
    await openTyped(this.deps.shell, tabId, url, {
      tabExists: (id) => this.tab(id) !== null,
      grant: (id, origin) => this.sync.granted.set(id, origin),
      navigate: () => this.go(tabId, url),
    });
  }

  private onTabEvent(tabId: string, change: Record<string, unknown>): void {
    const patch: Partial<BrowserTab> = {};
    if (typeof change.loading === "boolean") patch.loading = change.loading;
    if (typeof change.url === "string") {
      patch.address = change.url;
      patch.lastGood = change.url;
    }
    if (typeof change.title === "string" && change.title) patch.title = change.title;
    if (typeof change.canGoBack === "boolean") patch.canGoBack = change.canGoBack;
    if (typeof change.canGoForward === "boolean") patch.canGoForward = change.canGoForward;
    if (typeof change.icon === "string") patch.icon = change.icon;
    this.patchTab(tabId, patch);
    // A page counts as visited when its load ends and again when its title
    // arrives; the title updates the visit just recorded.
    if (change.loading === false || (typeof change.title === "string" && change.title)) this.recordVisit(tabId);
    if (typeof change.icon === "string") this.recordIcon(tabId, change.icon);
    // A tab's grant follows the user's moves (`go`), not its view's reports:
    // the first report of the view the shell makes for a move to a public
    // address is that move, not a local page leaving its grant.
  }

  private recordIcon(tabId: string, icon: string): void {
    const tab = this.tab(tabId);
    const prefs = loadBrowserPrefs(this.deps.local);
    if (!tab || tab.kind !== "web" || tab.temporary || !prefs.saveHistory) return;
    this.history.recordIcon(tab.address || tab.url, icon, prefs.historyRetentionDays);
  }

  private recordVisit(tabId: string): void {
    const tab = this.tab(tabId);
    const prefs = loadBrowserPrefs(this.deps.local);
    if (!tab || tab.kind !== "web" || tab.temporary || !prefs.saveHistory) return;
    this.history.recordVisit(tab.address || tab.url, tab.title, prefs.historyRetentionDays);
  }

  // ---- tab controls ----

  action(tabId: string, action: "back" | "forward" | "reload"): void {
    const tab = this.tab(tabId);
    if (!tab) return;
    if (action === "back" && tab.error && tab.lastGood) {
      this.go(tabId, tab.lastGood);
      return;
    }
    if (action === "reload" && tab.error) {
      this.patchTab(tabId, { error: null, entryKey: newEntryKey(tabId) });
      return;
    }
    if (!this.sync.views.has(tabId)) return;
    if (action === "back" && !tab.canGoBack) return;
    if (action === "forward" && !tab.canGoForward) return;
    this.deps.shell.invoke("browser_view_action", { tabId, action }).catch(() => undefined);
  }

  zoomBy(tabId: string, step: 1 | -1): void {
    const tab = this.tab(tabId);
    if (!tab) return;
    const at = ZOOM_STEPS.findIndex((z) => z >= tab.zoom - 1e-9);
    const index = Math.max(0, Math.min(ZOOM_STEPS.length - 1, (at < 0 ? ZOOM_STEPS.length - 1 : at) + step));
    this.patchTab(tabId, { zoom: ZOOM_STEPS[index] });
  }

  setMuted(tabId: string, muted: boolean): void {
    this.patchTab(tabId, { muted });
    this.deps.shell.invoke("browser_view_mute", { tabId, muted }).catch(() => undefined);
  }

  async find(tabId: string, query: string, backwards = false): Promise<boolean> {
    if (!query) return false;
    let found = false;
    try {
      found = (await this.deps.shell.invoke<boolean>("browser_view_find", { tabId, query, backwards })) === true;
    } catch {
      found = false;
    }
    // The match is marked on the page: a parked view's picture must show it.
    this.sync.refreshSnapshot(tabId);
    return found;
  }

  // The find bar took or gave back the keyboard.
  findFocus(tabId: string, taken: boolean, windowHasFocus: boolean): void {
    if (!this.sync.views.has(tabId)) return;
    if (taken && windowHasFocus) return;
    this.deps.shell.invoke("browser_view_action", { tabId, action: taken ? "blur" : "focus" }).catch(() => undefined);
  }

  private async waitShown(tabId: string): Promise<boolean> {
    const until = Date.now() + SHOWN_WAIT_MS;
    while (this.sync.shown !== tabId) {
      if (Date.now() >= until) return false;
      await new Promise((r) => setTimeout(r, 50));
    }
    return true;
  }

  async print(tabId: string): Promise<void> {
    await this.waitShown(tabId);
    try {
      await this.deps.shell.invoke("browser_view_print", { tabId });
    } catch {
      this.deps.toast("Couldn't print this page");
    }
  }

  // Takes the tab's picture. It goes to the chat when the chat can take
  // it (with a way to save it as well), else it is saved as a download.
  // A tab the page draws itself is taken from the window at the rectangle
  // `pageArea` gives, once `chrome` has hidden what must not be in it.
  async screenshot(
    tabId: string,
    page: { area(): ViewBounds | null; chrome(hidden: boolean): Promise<void> } | null = null,
  ): Promise<string | null> {
    const tab = this.tab(tabId);
    let png: Uint8Array | null = null;
    let args: Record<string, unknown> | null = null;
    if (tab?.kind === "web" && (await this.waitShown(tabId))) args = { tabId };
    if (tab && tab.kind !== "web" && page) {
      await page.chrome(true);
      const area = page.area();
      if (area) args = { bounds: area };
    }
    if (args) {
      try {
        const reply = await this.deps.shell.invoke<unknown>("browser_capture", args);
        if (reply instanceof Uint8Array && reply.length > 0) png = reply;
        else if (reply instanceof ArrayBuffer && reply.byteLength > 0) png = new Uint8Array(reply);
      } catch {
        png = null;
      }
    }
    if (tab && tab.kind !== "web" && page) await page.chrome(false);
    if (!tab || !png) {
      this.deps.toast("Couldn't take a screenshot");
      return null;
    }
    let host: string | null = null;
    try {
      host = new URL(tab.address || tab.url).host || null;
    } catch {
      host = null;
    }
    const name = screenshotName(host, tab.title || null, (this.deps.now ?? (() => new Date()))());
    const image = png;
    const file = new File([image as BlobPart], name, { type: "image/png" });
    if ((this.deps.chat ?? chatIntake).offer([file])) {
      this.deps.toast("Screenshot added to chat", undefined, {
        action: { label: "Save", run: () => void this.savePageProduced(image, name, "image/png", "") },
      });
    } else {
      await this.savePageProduced(image, name, "image/png", "");
    }
    return name;
  }

  // ---- prompts and questions ----

  answerPrompt(allow: boolean, remember: boolean): void {
    if (this.prompt) this.downloads.answer(this.prompt.id, allow, remember);
  }

  // A prompt over the panel needs the keyboard in the main window, where a
  // view may hold it (the user has just clicked in the page that asks):
  // the shell hands it back to the main view. Any view of the panel can
  // carry the request; without one, no page holds the keyboard.
  takeKeyboard(tabId: string): void {
    const holder = [tabId, this.sync.shown, this.sync.parked, ...this.sync.views.keys()].find(
      (id): id is string => !!id && this.sync.views.has(id),
    );
    if (!holder) return;
    this.deps.shell.invoke("browser_view_action", { tabId: holder, action: "blur" }).catch(() => undefined);
  }

  dismissQuestion(openIt: boolean): void {
    const question = this.question;
    this.question = null;
    this.changed();
    if (openIt) question?.open();
    else question?.cancel?.();
  }

  setPopover(open: boolean): void {
    this.popoverOpen = open;
    this.changed();
  }

  // ---- snapshots ----

  private setSnapshot(tabId: string | null, png: Uint8Array | null, bounds: ViewBounds | null): void {
    if (this.snapshot) URL.revokeObjectURL(this.snapshot.url);
    this.snapshot = null;
    if (tabId && png && bounds) {
      const url = URL.createObjectURL(new Blob([png as BlobPart], { type: "image/png" }));
      this.snapshot = { tabId, url, bounds };
    }
    this.changed();
  }
}

let runtime: { shell: ShellApi; panel: BrowserPanelRuntime } | null = null;

// The page's one panel, made on first use (per shell: pages built over
// another shell, as tests build them, get their own).
export function browserPanel(deps: PanelDeps): BrowserPanelRuntime {
  if (runtime?.shell !== deps.shell) runtime = { shell: deps.shell, panel: new BrowserPanelRuntime(deps) };
  return runtime.panel;
}

// The panel over the page's own services: the dock and the chat's links and
// files reach the same one. Without a shell (an ordinary browser) the panel
// shows pages in frames the backend feeds.
export function pagePanel(
  shell: ShellApi | null,
  local: KeyValueStore,
  toasts: { show(title: string, body?: string, timeoutMs?: number, options?: { action?: { label: string; run(): void } }): number },
  activity?: DownloadActivity,
): BrowserPanelRuntime {
  const panel = browserPanel({
    shell: shell ?? NO_SHELL,
    local,
    desktop: shell !== null,
    toast: (title, body, options) => void toasts.show(title, body, undefined, options),
    openExternal: (url) => openOutside({ shell }, url),
  });
  if (activity) panel.useActivity(activity);
  return panel;
}
