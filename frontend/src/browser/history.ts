import { accountKey, currentAccount } from "../auth/account";
import type { ShellApi } from "../shell";
import type { KeyValueStore } from "../storage";
import type { DownloadRecord } from "./downloads";

// The panel's history of visited pages and its download list, kept in local
// storage per account: another account signed in on this machine never sees
// the owner's pages.

export const BROWSER_HISTORY_KEY = "zelvo_browser_history";
export const HISTORY_MAX_VISITS = 1_000;
export const HISTORY_MAX_ICONS = 300;
export const RETENTION_CHOICES = [0, 90, 30, 7, 1] as const;
export const PRUNE_INTERVAL_MS = 3_600_000;
const DAY_MS = 86_400_000;
const NAME_MAX = 200;
const EXTENSION_MAX = 32;
const URL_MAX = 2_048;

export interface Visit {
  url: string;
  title: string;
  at: number;
}

// The icon a site last reported, by the site's origin.
export interface SiteIcon {
  site: string;
  icon: string;
  at: number;
}

interface Stored {
  visits: Visit[];
  downloads: DownloadRecord[];
  icons: SiteIcon[];
}

export function historyKey(local: KeyValueStore): string {
  return accountKey(BROWSER_HISTORY_KEY, currentAccount(local));
}

// A retention of 0 days keeps visits (and site icons) forever; any other
// value drops those older than that many days.
export function pruneVisits<T extends { at: number }>(visits: readonly T[], retentionDays: number, now: number): T[] {
  if (!(retentionDays > 0)) return [...visits];
  const oldest = now - retentionDays * DAY_MS;
  return visits.filter((v) => v.at >= oldest);
}

// A name longer than the list keeps is cut, keeping a short extension.
export function cutName(name: string): string {
  if (name.length <= NAME_MAX) return name;
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 && name.length - dot - 1 <= EXTENSION_MAX ? name.slice(dot) : "";
  return name.slice(0, NAME_MAX - ext.length) + ext;
}

// What of a finished download the list keeps.
export function storedDownload(entry: DownloadRecord): DownloadRecord {
  const out: DownloadRecord = { name: cutName(entry.name), url: entry.url.length > URL_MAX ? "" : entry.url };
  if (typeof entry.size === "number") out.size = entry.size;
  if (entry.downloadId !== undefined && entry.downloadId !== null) out.downloadId = entry.downloadId;
  return out;
}

function isVisit(v: unknown): v is Visit {
  const r = v as Record<string, unknown> | null;
  return !!r && typeof r.url === "string" && typeof r.title === "string" && typeof r.at === "number";
}

function isSiteIcon(v: unknown): v is SiteIcon {
  const r = v as Record<string, unknown> | null;
  return !!r && typeof r.site === "string" && typeof r.icon === "string" && typeof r.at === "number";
}

function webOrigin(address: string): string | null {
  try {
    const url = new URL(address);
    return url.protocol === "http:" || url.protocol === "https:" ? url.origin : null;
  } catch {
    return null;
  }
}

function isDownload(v: unknown): v is DownloadRecord {
  const r = v as Record<string, unknown> | null;
  return !!r && typeof r.name === "string" && typeof r.url === "string";
}

export class BrowserHistory {
  constructor(
    private readonly local: KeyValueStore,
    private readonly now: () => number = Date.now,
  ) {}

  private read(): Stored {
    try {
      const raw = this.local.get(historyKey(this.local));
      const parsed = (raw ? JSON.parse(raw) : {}) as Partial<Record<keyof Stored, unknown>>;
      return {
        visits: Array.isArray(parsed.visits) ? parsed.visits.filter(isVisit) : [],
        downloads: Array.isArray(parsed.downloads) ? parsed.downloads.filter(isDownload) : [],
        icons: Array.isArray(parsed.icons) ? parsed.icons.filter(isSiteIcon) : [],
      };
    } catch {
      return { visits: [], downloads: [], icons: [] };
    }
  }

  private write(stored: Stored): void {
    try {
      this.local.set(historyKey(this.local), JSON.stringify(stored));
    } catch {
      // A full storage keeps the previous list; the page goes on without it.
    }
  }

  visits(): Visit[] {
    return this.read().visits;
  }

  downloads(): DownloadRecord[] {
    return this.read().downloads;
  }

  siteIcons(): SiteIcon[] {
    return this.read().icons;
  }

  // Drops the visits older than the retention; run at start, every hour and
  // when the retention changes.
  prune(retentionDays: number): void {
    const stored = this.read();
    const kept = pruneVisits(stored.visits, retentionDays, this.now());
    const icons = pruneVisits(stored.icons, retentionDays, this.now());
    if (kept.length !== stored.visits.length || icons.length !== stored.icons.length)
      this.write({ ...stored, visits: kept, icons });
  }

  // The newest visit first. A visit to the address just recorded only
  // updates it (a page's title arrives after its load ends).
  recordVisit(url: string, title: string, retentionDays: number): void {
    if (!/^https?:/i.test(url)) return;
    const stored = this.read();
    const at = this.now();
    let visits = stored.visits;
    if (visits[0]?.url === url) visits = [{ url, title: title || visits[0].title, at }, ...visits.slice(1)];
    else visits = [{ url, title, at }, ...visits];
    visits = pruneVisits(visits, retentionDays, at).slice(0, HISTORY_MAX_VISITS);
    this.write({ ...stored, visits });
  }

  // The icon a page of a web site reported, newest first, one per site. An
  // icon is a web address of at most 2,048 characters.
  recordIcon(pageUrl: string, icon: string, retentionDays: number): void {
    const site = webOrigin(pageUrl);
    if (site === null || icon.length > URL_MAX || webOrigin(icon) === null) return;
    const stored = this.read();
    const at = this.now();
    const icons = pruneVisits(
      [{ site, icon, at }, ...stored.icons.filter((i) => i.site !== site)],
      retentionDays,
      at,
    ).slice(0, HISTORY_MAX_ICONS);
    this.write({ ...stored, icons });
  }

  setDownloads(downloads: readonly DownloadRecord[]): void {
    this.write({ ...this.read(), downloads: downloads.map(storedDownload) });
  }

  clear(): void {
    this.local.remove(historyKey(this.local));
  }
}

// The signed-in account changes: the panel's history and download list go,
// and the shell forgets the records of the files in that list (the files
// stay where they were saved).
export async function forgetBrowserHistory(
  local: KeyValueStore,
  shell: Pick<ShellApi, "invoke"> | null,
): Promise<void> {
  const store = new BrowserHistory(local);
  const ids = store.downloads().flatMap((d) => (d.downloadId !== undefined && d.downloadId !== null ? [d.downloadId] : []));
  store.clear();
  if (shell && ids.length > 0) await shell.invoke("browser_download_forget", { ids }).catch(() => undefined);
}
