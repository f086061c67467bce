import { useEffect, useSyncExternalStore } from "react";

import { t } from "../i18n";
import { useServices } from "../services";
import { errorText, type ShellApi } from "../shell";

// Where the browser panel's downloads go: the shell's effective folder
// (a chosen one, the desktop's download folder, or the home folder where
// the desktop names none). The page keeps the shell's last answer, so that
// a finished download can say where it went.

export interface FolderInfo {
  path: string;
  custom: boolean;
}

function isFolderInfo(value: unknown): value is FolderInfo {
  const v = value as Record<string, unknown> | null;
  return !!v && typeof v.path === "string" && typeof v.custom === "boolean";
}

export class DownloadFolderStore {
  private info: FolderInfo | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly shell: Pick<ShellApi, "invoke">) {}

  getState = (): FolderInfo | null => this.info;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // The folder's path as the shell names it, when known.
  path(): string | null {
    return this.info?.path ?? null;
  }

  // Asks the shell with `command`; null (a cancelled choice) keeps the old
  // folder. Failures are the caller's to show.
  private async run(command: string): Promise<void> {
    const reply = await this.shell.invoke<unknown>(command);
    if (!isFolderInfo(reply)) return;
    this.info = { path: reply.path, custom: reply.custom };
    for (const fn of [...this.listeners]) fn();
  }

  load = () => this.run("browser_download_folder");
  choose = () => this.run("browser_download_folder_pick");
  reset = () => this.run("browser_download_folder_reset");
}

const stores = new WeakMap<object, DownloadFolderStore>();

export function downloadFolderFor(shell: Pick<ShellApi, "invoke">): DownloadFolderStore {
  let store = stores.get(shell);
  if (!store) {
    store = new DownloadFolderStore(shell);
    stores.set(shell, store);
  }
  return store;
}

const noSubscribe = () => () => undefined;
const nothing = () => null;

// The download location row, in the panel's settings and in the Settings
// dialog's Browser section: the folder files really go to, with Change and
// Reset. Only the desktop application has one.
export function DownloadFolderSetting() {
  const { shell, toasts } = useServices();
  const store = shell ? downloadFolderFor(shell) : null;
  const folder = useSyncExternalStore(store?.subscribe ?? noSubscribe, store?.getState ?? nothing);
  const attempt = (step: () => Promise<void>) =>
    step().catch((error: unknown) => toasts.show(errorText(error)));
  useEffect(() => {
    if (store) void attempt(store.load);
    // Asked each time the row shows.
  }, [store]);
  if (!store) return null;
  return (
    <div className="browser-download-folder" data-row="download-folder">
      <span>{t("Download location")}</span>
      <code className="folder-path" data-testid="download-folder" title={folder?.path}>
        {folder?.path ?? ""}
      </code>
      {folder && !folder.custom && <span className="muted">{t("The default download folder")}</span>}
      <div className="actions">
        <button type="button" className="secondary" onClick={() => void attempt(store.choose)}>
          {t("Change")}
        </button>
        <button type="button" className="secondary" onClick={() => void attempt(store.reset)}>
          {t("Reset")}
        </button>
      </div>
    </div>
  );
}
