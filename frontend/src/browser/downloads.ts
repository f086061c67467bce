import { accountKey, currentAccount } from "../auth/account";
import type { ShellApi } from "../shell";
import { RUNNABLE_EXTENSIONS } from "../shared/runnableExtensions";
import type { KeyValueStore } from "../storage";

// Downloads that pages in the browser panel start: whether to allow them,
// asking the user where needed, and what the panel records afterwards.

export const DOWNLOAD_SITES_KEY = "zelvo_browser_download_sites";
export const DOWNLOAD_HISTORY_MAX = 200;

export type SiteDecision = "allow" | "block";
export type AgentRule = "allow" | "block" | "ask" | null;

export interface DownloadPrefs {
  askWhereToSave: boolean;
  askBeforeDownloading: boolean;
  saveDownloadHistory: boolean;
}

export interface DownloadTab {
  isWeb: boolean;
  url: string;
  openerUrl?: string;
  temporary: boolean;
  agentRule?: AgentRule;
}

export interface DownloadPromptEvent {
  tabId: string;
  id: string;
  url: string;
  site?: string;
  name: string;
  saveAs?: boolean;
}

export interface FinishedDownloadEvent {
  tabId: string;
  url: string;
  name: string;
  size?: number | null;
  done: boolean;
  success: boolean;
  downloadId?: string | number | null;
  marked?: boolean | null;
  promptId?: string | null;
}

const BIDI = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
const UNSAFE = /[\u0000-\u001f\u007f\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069\\/:*?"<>|]/g;
const RESERVED_DEVICE = /^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])$/i;

export function displayName(name: string): string {
  return name.replace(BIDI, "_");
}

function lastExtension(name: string): string {
  const part = name.split(/[\\/]/).pop() ?? "";
  const trimmed = part.replace(/[. ]+$/, "");
  const dot = trimmed.lastIndexOf(".");
  return dot < 0 ? "" : trimmed.slice(dot + 1).toLowerCase();
}

function utf8Cut(text: string, maxBytes: number): string {
  const encoder = new TextEncoder();
  let out = "";
  let used = 0;
  for (const ch of text) {
    const n = encoder.encode(ch).length;
    if (used + n > maxBytes) break;
    out += ch;
    used += n;
  }
  return out;
}

// The name as the shell will store it.
export function safeFileName(name: string): string {
  let safe = name.replace(UNSAFE, "_").replace(/[. ]+$/, "");
  const dot = safe.lastIndexOf(".");
  const ext = dot > 0 && new TextEncoder().encode(safe.slice(dot)).length <= 33 ? safe.slice(dot) : "";
  const stem = ext ? safe.slice(0, dot) : safe;
  const device = RESERVED_DEVICE.test(safe.split(".")[0]);
  const budget = 240 - (device ? 1 : 0) - new TextEncoder().encode(ext).length;
  safe = utf8Cut(stem, Math.max(0, budget)) + ext;
  return safe;
}

export function isDangerousName(name: string, runnable: readonly string[]): boolean {
  const list = new Set(runnable.map((e) => e.toLowerCase()));
  return list.has(lastExtension(name)) || list.has(lastExtension(safeFileName(name)));
}

function httpOrigin(address: string | undefined): string | null {
  if (!address) return null;
  try {
    const url = new URL(address);
    if (url.protocol === "http:" || url.protocol === "https:") return url.origin;
    if (url.protocol === "blob:") {
      const inner = new URL(url.pathname);
      if (inner.protocol === "http:" || inner.protocol === "https:") return inner.origin;
    }
  } catch {
    // Not an address with an origin.
  }
  return null;
}

export interface QueuedPrompt {
  id: string;
  tabId: string;
  name: string;
  host: string;
  origin: string | null;
  dangerous: boolean;
  saveAs: boolean;
  temporary: boolean;
  title: string;
  message: string;
  warning: string | null;
  canRemember: boolean;
}

export interface DownloadRecord {
  name: string;
  url: string;
  size?: number | null;
  downloadId?: string | number | null;
}

export type RowState = "running" | "done" | "failed";

export interface DownloadRow {
  name: string;
  state: RowState;
  // Bytes of the finished file, when the shell could tell.
  size?: number | null;
}

export interface DownloadDeps {
  shell: ShellApi;
  local: KeyValueStore;
  // The shell's list of file types that run code, unless a test narrows it.
  runnable?: readonly string[];
  prefs(): DownloadPrefs;
  tab(tabId: string): DownloadTab | null;
  // Whether the page created this tab's view (only those downloads count).
  created(tabId: string): boolean;
  toast(title: string, body?: string): void;
  // The queued prompt now on screen, or null when none is left.
  showPrompt(prompt: QueuedPrompt | null): void;
  popoverShowing(): boolean;
  // Where the download list is kept between page loads, when it is kept.
  store?: { load(): DownloadRecord[]; save(list: readonly DownloadRecord[]): void };
  // The download folder as the shell last named it, when known.
  folder?: () => string | null;
  // An allowed download started or ended: quitting asks while one runs.
  activity?: (id: string, active: boolean) => void;
}

function nativeIds(list: readonly DownloadRecord[]): Array<string | number> {
  return list.flatMap((d) => (d.downloadId !== undefined && d.downloadId !== null ? [d.downloadId] : []));
}

export const UNMARKED_WARNING =
  "{0} was saved but couldn't be marked as downloaded from the internet, so your system won't warn before opening it.";

// What a download asks of the user, or not: refused, allowed, or asked.
type Verdict = "block" | "allow" | "ask";

interface Pending {
  prompt: QueuedPrompt;
  settle(allow: boolean): void;
}

let pageSaveCounter = 0;

export class BrowserDownloads {
  readonly rows = new Map<string, DownloadRow>();
  readonly history: DownloadRecord[] = [];
  private readonly queue: Pending[] = [];
  private readonly temporary = new Set<string>();
  // Prompts answered with the save dialog: the file went where the user chose.
  private readonly asked = new Set<string>();

  constructor(private readonly deps: DownloadDeps) {
    if (deps.store) this.history.push(...deps.store.load().slice(0, DOWNLOAD_HISTORY_MAX));
  }

  // Each account remembers its own sites.
  private sitesKey(): string {
    return accountKey(DOWNLOAD_SITES_KEY, currentAccount(this.deps.local));
  }

  private sites(): Record<string, SiteDecision> {
    try {
      const raw = this.deps.local.get(this.sitesKey());
      const parsed: unknown = raw ? JSON.parse(raw) : {};
      return parsed && typeof parsed === "object" ? (parsed as Record<string, SiteDecision>) : {};
    } catch {
      return {};
    }
  }

  private remember(origin: string, decision: SiteDecision): void {
    this.deps.local.set(this.sitesKey(), JSON.stringify({ ...this.sites(), [origin]: decision }));
  }

  private setRow(id: string, row: DownloadRow | null): void {
    const wasRunning = this.rows.get(id)?.state === "running";
    if (row) this.rows.set(id, row);
    else this.rows.delete(id);
    const running = row?.state === "running";
    if (wasRunning !== running) this.deps.activity?.(id, running);
  }

  private decide(id: string, allow: boolean, ask: boolean, name: string): void {
    if (allow) this.setRow(id, { name, state: "running" });
    if (allow && ask) this.asked.add(id);
    this.deps.shell.invoke("browser_download_decide", { id, allow, ask }).catch(() => this.setRow(id, null));
  }

  // The prompt a download would show, and whether it is needed.
  private judge(
    id: string,
    tabId: string,
    tab: DownloadTab,
    rawName: string,
    site: string | undefined,
    address: string,
    saveAs: boolean,
  ): { prompt: QueuedPrompt; verdict: Verdict; host: string } {
    const name = displayName(rawName);
    const dangerous = isDangerousName(rawName, this.deps.runnable ?? RUNNABLE_EXTENSIONS);
    const origin = httpOrigin(site) ?? httpOrigin(tab.openerUrl) ?? httpOrigin(tab.url);
    // Without a web origin the prompt names the address itself, shortened.
    const siteAddress = site || tab.openerUrl || tab.url || address;
    const host = origin ? new URL(origin).hostname.replace(/^www\./, "") : siteAddress.slice(0, 80);
    const prompt: QueuedPrompt = {
      id,
      tabId,
      name,
      host,
      origin,
      dangerous,
      saveAs,
      temporary: tab.temporary,
      title: "Download this file?",
      message: `${host} wants to save ${name} to your computer.`,
      warning: dangerous ? `Files like this can run programs on your computer. Only download it if you trust ${host}.` : null,
      canRemember: origin !== null,
    };
    if (saveAs) return { prompt, verdict: dangerous ? "ask" : "allow", host };
    const remembered = origin ? this.sites()[origin] : undefined;
    const rule = tab.agentRule ?? null;
    if (remembered === "block" || rule === "block") return { prompt, verdict: "block", host };
    const allowedWithoutAsking =
      rule === "allow" || (rule !== "ask" && (remembered === "allow" || !this.deps.prefs().askBeforeDownloading));
    return { prompt, verdict: allowedWithoutAsking && !dangerous ? "allow" : "ask", host };
  }

  onPrompt(event: DownloadPromptEvent): void {
    const tab = this.deps.tab(event.tabId);
    if (!tab || !tab.isWeb) {
      this.deps.shell.invoke("browser_download_decide", { id: event.id, allow: false, ask: false }).catch(() => undefined);
      return;
    }
    const saveAs = event.saveAs === true;
    const ask = saveAs || this.deps.prefs().askWhereToSave;
    if (tab.temporary) this.temporary.add(event.id);
    const { prompt, verdict, host } = this.judge(event.id, event.tabId, tab, event.name, event.site, event.url, saveAs);
    if (verdict === "block") {
      this.deps.toast(`Blocked a download from ${host}.`);
      this.decide(event.id, false, ask, prompt.name);
    } else if (verdict === "allow") {
      this.decide(event.id, true, ask, prompt.name);
    } else {
      this.enqueue({
        prompt,
        settle: (allow) => this.decide(prompt.id, allow, prompt.saveAs || this.deps.prefs().askWhereToSave, prompt.name),
      });
    }
  }

  // A file the page itself produced from a web address ("Save page as…"):
  // it is allowed, refused or asked about as a page's own download would be.
  decidePageSave(tabId: string, name: string, source: string): Promise<boolean> {
    const tab = this.deps.tab(tabId) ?? { isWeb: true, url: source, temporary: false };
    const id = `page-save-${++pageSaveCounter}`;
    const { prompt, verdict, host } = this.judge(id, tabId, tab, name, source, source, false);
    if (verdict === "block") {
      this.deps.toast(`Blocked a download from ${host}.`);
      return Promise.resolve(false);
    }
    if (verdict === "allow") return Promise.resolve(true);
    return new Promise((resolve) => this.enqueue({ prompt, settle: resolve }));
  }

  private enqueue(pending: Pending): void {
    this.queue.push(pending);
    if (this.queue.length === 1) this.deps.showPrompt(pending.prompt);
  }

  // The user's answer to the prompt on screen.
  answer(id: string, allow: boolean, rememberChoice = false): void {
    const at = this.queue.findIndex((p) => p.prompt.id === id);
    if (at < 0) return;
    const [pending] = this.queue.splice(at, 1);
    pending.settle(allow);
    const origin = pending.prompt.origin;
    if (rememberChoice && origin) {
      this.remember(origin, allow ? "allow" : "block");
      // Other prompts of the site settle the same way; an "allow" never
      // waves through a file that can run programs.
      for (const other of [...this.queue]) {
        if (other.prompt.origin !== origin || (allow && other.prompt.dangerous)) continue;
        this.queue.splice(this.queue.indexOf(other), 1);
        other.settle(allow);
      }
    }
    this.deps.showPrompt(this.queue[0]?.prompt ?? null);
  }

  onCancelled(promptId: string): void {
    this.setRow(promptId, null);
    this.asked.delete(promptId);
  }

  private forget(ids: Array<string | number>): void {
    if (ids.length === 0) return;
    this.deps.shell.invoke("browser_download_forget", { ids }).catch(() => undefined);
  }

  private record(entry: DownloadRecord, temporary: boolean): void {
    const id = entry.downloadId;
    if (!this.deps.prefs().saveDownloadHistory || temporary) {
      if (id !== undefined && id !== null) this.forget([id]);
      return;
    }
    this.history.unshift(entry);
    const dropped = this.history.splice(DOWNLOAD_HISTORY_MAX);
    this.forget(nativeIds(dropped));
    this.deps.store?.save(this.history);
  }

  // Empties the list; the shell forgets the records of its files.
  clearHistory(): void {
    this.forget(nativeIds(this.history.splice(0)));
    this.deps.store?.save(this.history);
  }

  // A file the panel saved itself (a screenshot, a file shown in a tab).
  onPageSaved(reply: { id: string | number; name: string; marked: boolean | null }, url: string): void {
    this.record({ name: reply.name, url, downloadId: reply.id }, false);
    const name = displayName(reply.name);
    if (reply.marked === false) this.deps.toast(UNMARKED_WARNING.replace("{0}", name));
    else this.deps.toast("Download complete", name);
  }

  // Where the toast says a finished download went: the download folder,
  // unless the user chose a place in the save dialog.
  private savedText(name: string, promptId: string | undefined): string {
    const folder = promptId && this.asked.has(promptId) ? null : (this.deps.folder?.() ?? null);
    return folder ? `Saved ${name} to ${folder}` : `Saved ${name}`;
  }

  onFinished(event: FinishedDownloadEvent): void {
    if (!this.deps.created(event.tabId) || !event.done) return;
    const promptId = event.promptId ?? undefined;
    const name = displayName(event.name);
    if (promptId && this.rows.has(promptId))
      this.setRow(promptId, { name, state: event.success ? "done" : "failed", size: event.size ?? null });
    if (event.success) {
      const temporary = promptId !== undefined && this.temporary.has(promptId);
      if (promptId) this.temporary.delete(promptId);
      const id = event.downloadId;
      this.record({ name: event.name, url: event.url, size: event.size, downloadId: id }, temporary);
    }
    if (event.success && event.marked === false) {
      this.deps.toast(UNMARKED_WARNING.replace("{0}", name));
    } else if (!this.deps.popoverShowing()) {
      this.deps.toast(event.success ? this.savedText(name, promptId) : `Couldn't download ${name}`);
    }
    if (promptId) this.asked.delete(promptId);
  }
}
