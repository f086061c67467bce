import type { ShellApi } from "../shell";
import { NATIVE_FILE_NAME_HEADER, encodeNativeFilename } from "../native/files";

// Files the panel itself produces (screenshots, files shown in a tab, saved
// pages) and addresses the user types.

const pad = (n: number) => String(n).padStart(2, "0");

// Characters no file name on any desktop may hold become one dash a run.
const unsafeRuns = (name: string) => name.replace(/[\\/:*?"<>|]+/g, "-");

export function screenshotName(host: string | null, title: string | null, at: Date): string {
  const label = host || title || "page";
  const stamp =
    `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())} ` +
    `${pad(at.getHours())}.${pad(at.getMinutes())}.${pad(at.getSeconds())}`;
  return unsafeRuns(`Screenshot ${label} ${stamp}.png`);
}

// A saved page is named after its title, else its host.
export function pageSaveName(host: string | null, title: string | null): string {
  const label = (title ?? "").replace(/\s+/g, " ").trim().slice(0, 120) || host || "page";
  return unsafeRuns(`${label}.html`);
}

const RUNNABLE_TYPES: Record<string, string> = {
  "application/x-msdownload": "exe",
  "application/x-msdos-program": "exe",
  "application/x-ms-dos-executable": "exe",
  "application/vnd.microsoft.portable-executable": "exe",
  "application/x-dosexec": "exe",
  "application/x-msi": "msi",
  "application/x-ms-installer": "msi",
  "application/x-apple-diskimage": "dmg",
  "application/x-sh": "sh",
  "application/x-shellscript": "sh",
  "text/x-sh": "sh",
  "application/java-archive": "jar",
  "application/x-java-archive": "jar",
  "application/vnd.debian.binary-package": "deb",
  "application/x-debian-package": "deb",
  "application/x-rpm": "rpm",
  "application/x-redhat-package-manager": "rpm",
  "application/hta": "hta",
  "text/javascript": "js",
  "application/javascript": "js",
  "application/x-javascript": "js",
};

// A file that runs code keeps a name that says so, so the system treats it
// as what it is.
export function nameForContent(name: string, contentType: string): string {
  const ext = RUNNABLE_TYPES[contentType.split(";")[0].trim().toLowerCase()];
  const base = name.split("/").pop() ?? name;
  if (!ext || base.includes(".")) return name;
  return `${name || "download"}.${ext}`;
}

export interface PageSaveReply {
  id: string;
  name: string;
  marked: boolean | null;
}

export async function savePageDownload(
  shell: ShellApi,
  bytes: Uint8Array,
  name: string,
  contentType: string,
  options: { askWhereToSave: boolean; source?: string },
): Promise<PageSaveReply | null> {
  const headers: Record<string, string> = {
    [NATIVE_FILE_NAME_HEADER]: encodeNativeFilename(nameForContent(name, contentType)),
    "x-zelvo-ask": options.askWhereToSave ? "1" : "0",
  };
  if (options.source && /^https?:\/\//i.test(options.source)) headers["x-zelvo-source"] = options.source;
  return (await shell.invoke<PageSaveReply | null>("browser_download_save", bytes, { headers })) ?? null;
}

// Whether a typed address names this machine, which the panel opens only
// after the user asked for it by typing it.
export function isTypedLoopback(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  return url.hostname === "localhost" || url.hostname === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(url.hostname);
}

// Grants a typed loopback address before navigating to it; the navigation
// follows whether or not the grant succeeded.
export async function openTyped(
  shell: ShellApi,
  tabId: string,
  address: string,
  deps: { tabExists(tabId: string): boolean; grant(tabId: string, origin: string): void; navigate(): void },
): Promise<void> {
  if (isTypedLoopback(address)) {
    try {
      await shell.invoke("browser_view_grant", { tabId, url: address });
      if (deps.tabExists(tabId)) deps.grant(tabId, new URL(address).origin);
      else await shell.invoke("browser_view_close", { tabId, forgetLocal: true }).catch(() => undefined);
    } catch {
      // The navigation below shows the refusal.
    }
  }
  deps.navigate();
}
