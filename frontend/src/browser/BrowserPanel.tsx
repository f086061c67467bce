import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type FormEvent, type KeyboardEvent } from "react";

import { copyText } from "../diagnostics/report";
import { t } from "../i18n";
import { useServices } from "../services";
import { errorText } from "../shell";
import { RUNNABLE_EXTENSIONS } from "../shared/runnableExtensions";
import { displayName, isDangerousName } from "./downloads";
import type { FileApp } from "./fileHandOff";
import { FramePage } from "./framePage";
import { RETENTION_CHOICES } from "./history";
import { pagePanel, ZOOM_STEPS, type BrowserPanelRuntime, type BrowserPrefs, type ShownFile } from "./panel";
import { viewBounds } from "./placement";
import type { DesiredView, ViewBounds } from "./viewSync";
import "./browserPanel.css";

// Page elements that, drawn over a view, need it parked behind its snapshot.
export const COVER_SELECTOR =
  "[role=dialog], [role=alertdialog], [role=menu], [role=listbox], [role=tooltip], .popover, .toast, .modal-backdrop, [data-native-cover]";

function overlaps(rect: DOMRect, b: ViewBounds): boolean {
  return rect.width > 0 && rect.height > 0 && rect.left < b.x + b.width && rect.right > b.x && rect.top < b.y + b.height && rect.bottom > b.y;
}

export function coveredAt(doc: Document, b: ViewBounds): boolean {
  for (const el of doc.querySelectorAll(COVER_SELECTOR)) if (overlaps(el.getBoundingClientRect(), b)) return true;
  return false;
}

const frame = (fn: () => void): (() => void) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(fn, 16);
  return () => clearTimeout(id);
};

export const RESYNC_INTERVAL_MS = 300;
export const OVERLAY_WAIT_MS = 1_000;

const nextFrame = () => new Promise<void>((resolve) => void frame(resolve));

// Menus, popovers and dialogs get a moment to close before a picture.
async function waitForOverlays(): Promise<void> {
  const until = Date.now() + OVERLAY_WAIT_MS;
  const open = () => document.querySelector("[role=dialog], [role=alertdialog], [role=menu], .popover") !== null;
  while (open() && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
}

// Keeps the shell's view in step with the panel while it is on screen.
function useViewSync(rt: BrowserPanelRuntime, container: React.RefObject<HTMLDivElement | null>, active: boolean) {
  const schedule = useRef<() => void>(() => undefined);
  useEffect(() => {
    if (!active) return;
    rt.setMounted(true);
    let cancel: (() => void) | null = null;
    const desired = (): DesiredView | null => {
      const tab = rt.active;
      if (!rt.open || !tab || tab.kind !== "web" || tab.error || !tab.url) return null;
      const bounds = viewBounds(document, tab.id, container.current, window.innerWidth);
      if (!bounds) return null;
      return { tabId: tab.id, url: tab.url, entryKey: tab.entryKey, zoom: tab.zoom, bounds, covered: coveredAt(document, bounds) };
    };
    const run = () => {
      cancel = null;
      rt.sync.update(desired());
    };
    const again = () => {
      cancel ??= frame(run);
    };
    schedule.current = again;
    rt.setResyncHandler(again);
    const interval = setInterval(again, RESYNC_INTERVAL_MS);
    window.addEventListener("resize", again);
    document.addEventListener("pointerover", again, true);
    document.addEventListener("pointerup", again, true);
    const mutations = new MutationObserver(again);
    mutations.observe(document.documentElement, { attributes: true, attributeFilter: ["class", "style", "data-theme"] });
    mutations.observe(document.body, { childList: true, subtree: true });
    const resizes = typeof ResizeObserver === "function" ? new ResizeObserver(again) : null;
    if (container.current) resizes?.observe(container.current);
    for (const el of document.querySelectorAll("[data-native-page]")) resizes?.observe(el);
    again();
    return () => {
      cancel?.();
      clearInterval(interval);
      window.removeEventListener("resize", again);
      document.removeEventListener("pointerover", again, true);
      document.removeEventListener("pointerup", again, true);
      mutations.disconnect();
      resizes?.disconnect();
      schedule.current = () => undefined;
      rt.setResyncHandler(null);
      rt.setMounted(false);
    };
  }, [rt, container, active]);
  return schedule;
}

function DownloadPrompt({ rt }: { rt: BrowserPanelRuntime }) {
  const [remember, setRemember] = useState(false);
  const prompt = rt.prompt;
  useEffect(() => setRemember(false), [prompt?.id]);
  if (!prompt) return null;
  return (
    <div className="browser-prompt" role="dialog" aria-label={t(prompt.title)} data-prompt={prompt.id}>
      <h2>{t(prompt.title)}</h2>
      <p>{prompt.message}</p>
      {prompt.warning && <p className="problem">{prompt.warning}</p>}
      {prompt.canRemember && (
        <label className="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          {t("Remember for next time")}
        </label>
      )}
      <div className="actions">
        <button type="button" className="secondary" onClick={() => rt.answerPrompt(false, remember)}>
          {t("Cancel")}
        </button>
        <button type="button" onClick={() => rt.answerPrompt(true, remember)}>
          {t("Download")}
        </button>
      </div>
    </div>
  );
}

function DownloadsPopover({ rt }: { rt: BrowserPanelRuntime }) {
  const { shell, toasts } = useServices();
  const rows = [...rt.downloads.rows.entries()];
  const [missing, setMissing] = useState<ReadonlySet<string>>(new Set());
  // Whether the files are still where they were saved, checked whenever the
  // list shows and the window comes back.
  useEffect(() => {
    if (!shell) return;
    const check = () => {
      const ids = rt.downloads.history.flatMap((d) =>
        d.downloadId !== undefined && d.downloadId !== null ? [String(d.downloadId)] : [],
      );
      if (ids.length === 0) return;
      shell.invoke<boolean[]>("browser_download_exists", { ids }).then(
        (present) => setMissing(new Set(ids.filter((_id, i) => present?.[i] === false))),
        () => undefined,
      );
    };
    check();
    window.addEventListener("focus", check);
    return () => window.removeEventListener("focus", check);
  }, [shell, rt]);
  const reveal = (id: string | number, name: string) =>
    shell?.invoke("browser_download_reveal", { id }).catch(() => toasts.show(t("Couldn't show {0} in its folder.", name)));
  const open = (id: string | number, name: string) =>
    shell?.invoke("browser_download_open", { id }).catch(() => toasts.show(t("Couldn't open {0}.", name)));
  return (
    <div className="popover browser-downloads" role="region" aria-label={t("Downloads")}>
      {rows.length === 0 && rt.downloads.history.length === 0 && <p className="muted">{t("No downloads yet")}</p>}
      <ul>
        {rows.map(([id, row]) => (
          <li key={id} data-state={row.state}>
            {row.state === "running" ? t("Downloading {0}", row.name) : row.name}
          </li>
        ))}
        {rt.downloads.history.map((d, i) => {
          const name = displayName(d.name);
          const id = d.downloadId;
          return (
            <li key={`h${i}`}>
              <span>{name}</span>
              {id !== undefined && id !== null && missing.has(String(id)) ? (
                <span className="muted">{t("File moved or deleted")}</span>
              ) : null}
              {id !== undefined && id !== null && !missing.has(String(id)) && !isDangerousName(d.name, RUNNABLE_EXTENSIONS) && (
                <button type="button" className="link" onClick={() => void open(id, name)}>
                  {t("Open")}
                </button>
              )}
              {id !== undefined && id !== null && !missing.has(String(id)) && (
                <button type="button" className="link" onClick={() => void reveal(id, name)}>
                  {t("Show in folder")}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The hand-off of a shown file to the rest of the desktop.
const SWITCHES: Array<[keyof BrowserPrefs, string]> = [
  ["askBeforeDownloading", "Ask before downloading"],
  ["askWhereToSave", "Ask where to save each file"],
  ["saveDownloadHistory", "Keep a list of downloads"],
  ["saveHistory", "Keep browsing history"],
  ["openLinksInBrowser", "Open links from chats in the browser"],
  ["openFilesInBrowser", "Open files from chats in the browser"],
];

interface FolderInfo {
  path: string;
  custom: boolean;
}

// Where downloads go: the shell's choice, asked when the settings open.
function DownloadFolder() {
  const { shell, toasts } = useServices();
  const [folder, setFolder] = useState<FolderInfo | null>(null);
  const run = (command: string) =>
    shell?.invoke<FolderInfo | null>(command).then(
      (info) => {
        if (info) setFolder(info);
      },
      (error: unknown) => toasts.show(errorText(error)),
    );
  useEffect(() => {
    void run("browser_download_folder");
    // Asked once, when the settings open.
  }, []);
  if (!shell) return null;
  return (
    <div className="browser-download-folder">
      <span>{t("Download location")}</span>
      <span className="muted" data-testid="download-folder">
        {folder ? (folder.custom ? folder.path : t("System Downloads folder")) : ""}
      </span>
      <button type="button" className="link" onClick={() => void run("browser_download_folder_pick")}>
        {t("Change")}
      </button>
      <button type="button" className="link" onClick={() => void run("browser_download_folder_reset")}>
        {t("Reset")}
      </button>
    </div>
  );
}

function SettingsPopover({ rt }: { rt: BrowserPanelRuntime }) {
  const prefs = rt.prefs();
  const retention = (days: number) => (days === 0 ? t("Forever") : days === 1 ? t("1 day") : t("{0} days", String(days)));
  return (
    <div className="popover browser-settings" role="region" aria-label={t("Browser settings")}>
      {SWITCHES.map(([key, label]) => (
        <label key={key}>
          <input
            type="checkbox"
            checked={prefs[key] === true}
            onChange={(e) => rt.setPrefs({ [key]: e.target.checked })}
          />
          {t(label)}
        </label>
      ))}
      <label>
        {t("Keep history for")}
        <select
          value={prefs.historyRetentionDays}
          onChange={(e) => rt.setPrefs({ historyRetentionDays: Number(e.target.value) })}
        >
          {RETENTION_CHOICES.map((days) => (
            <option key={days} value={days}>
              {retention(days)}
            </option>
          ))}
        </select>
      </label>
      <label>
        {t("Default zoom")}
        <select value={prefs.defaultZoom} onChange={(e) => rt.setPrefs({ defaultZoom: Number(e.target.value) })}>
          {ZOOM_STEPS.map((zoom) => (
            <option key={zoom} value={zoom}>
              {`${Math.round(zoom * 100)}%`}
            </option>
          ))}
        </select>
      </label>
      <DownloadFolder />
      <button type="button" onClick={() => void rt.clearBrowsingData()}>
        {t("Clear browsing data")}
      </button>
    </div>
  );
}

export function FileToolbar({ rt, file }: { rt: BrowserPanelRuntime; file: ShownFile }) {
  const { shell, toasts } = useServices();
  const [apps, setApps] = useState<FileApp[] | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const runnable = isDangerousName(file.name, RUNNABLE_EXTENSIONS);
  const name = displayName(file.name);
  const failed = () => toasts.show(t("Couldn't open {0}.", name));
  const askApps = () => {
    if (apps === null) rt.files.apps(file.blob, file.name).then(setApps, () => setApps([]));
  };
  const open = (app: string | null) => {
    setMenuOpen(false);
    rt.files.open(file.blob, file.name, app).catch(failed);
  };
  const copyPath = async () => {
    try {
      const path = await rt.files.path(file.blob, file.name);
      if (!(await copyText(shell, path))) throw new Error("no clipboard");
      toasts.show(t("Path copied"));
    } catch {
      toasts.show(t("Couldn't copy the file."));
    }
  };
  const preferred = apps?.find((a) => a.isDefault) ?? null;
  return (
    <div className="browser-toolbar file-toolbar">
      <span className="browser-file-name">{name}</span>
      {runnable ? (
        <button type="button" onClick={() => rt.files.reveal(file.blob, file.name).catch(failed)}>
          {t("Show in folder")}
        </button>
      ) : (
        <>
          <button type="button" onClick={() => open(null)} onMouseEnter={askApps} onFocus={askApps}>
            {preferred?.icon && <img src={preferred.icon} alt="" width={14} height={14} />}
            {preferred ? t("Open in {0}", preferred.name) : t("Open")}
          </button>
          <button
            type="button"
            className="link"
            aria-label={t("Open options")}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onMouseEnter={askApps}
            onFocus={askApps}
            onClick={() => setMenuOpen((o) => !o)}
          >
            &#x25BE;
          </button>
          {menuOpen && (
            <div className="popover browser-open-with" role="menu">
              {(apps ?? []).length === 0 ? (
                <button type="button" role="menuitem" onClick={() => open(null)}>
                  {t("Open")}
                </button>
              ) : (
                apps!.map((app) => (
                  <button key={app.path} type="button" role="menuitem" onClick={() => open(app.path)}>
                    {app.name}
                  </button>
                ))
              )}
            </div>
          )}
        </>
      )}
      <button type="button" onClick={() => void copyPath()}>
        {t("Copy path")}
      </button>
      <button type="button" onClick={() => void rt.saveFile(file)}>
        {t("Save")}
      </button>
    </div>
  );
}

// A shown file's content, drawn by the page itself.
function FileView({ file }: { file: ShownFile }) {
  const url = useMemo(() => URL.createObjectURL(file.blob), [file.blob]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  const [text, setText] = useState<string | null>(null);
  const isText = file.type.startsWith("text/") || file.type === "application/json";
  useEffect(() => {
    if (isText) file.blob.text().then(setText, () => setText(null));
  }, [file.blob, isText]);
  if (file.type.startsWith("image/")) return <img className="browser-file-image" src={url} alt={file.name} />;
  if (isText) return <pre className="browser-file-text">{text ?? ""}</pre>;
  return <p className="muted">{t("This file can't be shown here. Open it with another application.")}</p>;
}

export function BrowserPanel({ rt }: { rt: BrowserPanelRuntime }) {
  useSyncExternalStore(rt.subscribe, rt.getVersion);
  const container = useRef<HTMLDivElement>(null);
  const placeholder = useRef<HTMLDivElement>(null);
  const tab = rt.active;
  const [draft, setDraft] = useState(tab?.address ?? "");
  const [findOpen, setFindOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<boolean | null>(null);

  useEffect(() => {
    void rt.start();
  }, [rt]);
  useEffect(() => setDraft(tab?.address ?? ""), [tab?.id, tab?.address]);

  const native = rt.supported === true && rt.layered !== null;
  const schedule = useViewSync(rt, container, native);
  // Every change of the panel's state brings a recomputation.
  useEffect(() => schedule.current());

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (tab) void rt.submitAddress(tab.id, draft);
  };
  const runFind = async (backwards: boolean) => {
    if (!tab) return;
    setFound(await rt.find(tab.id, query, backwards));
  };
  const onFindKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      void runFind(event.shiftKey);
    } else if (event.key === "Escape") {
      setFindOpen(false);
    }
  };

  // What a screenshot of a tab the page draws itself takes in.
  const pageArea = {
    area: (): ViewBounds | null => {
      const r = placeholder.current?.getBoundingClientRect();
      if (!r || r.width < 2 || r.height < 2) return null;
      const round = Math.round;
      return { x: round(r.left), y: round(r.top), width: round(r.width), height: round(r.height), viewportWidth: window.innerWidth };
    },
    chrome: async (hidden: boolean) => {
      if (hidden) {
        await waitForOverlays();
        document.documentElement.classList.add("browser-capturing");
        await nextFrame();
        await nextFrame();
      } else {
        document.documentElement.classList.remove("browser-capturing");
      }
    },
  };

  let snapshotStyle: React.CSSProperties | undefined;
  const snap = rt.snapshot;
  if (tab && snap && snap.tabId === tab.id && placeholder.current) {
    const at = placeholder.current.getBoundingClientRect();
    snapshotStyle = {
      backgroundImage: `url("${snap.url}")`,
      backgroundPosition: `${snap.bounds.x - at.left}px ${snap.bounds.y - at.top}px`,
      backgroundSize: `${snap.bounds.width}px ${snap.bounds.height}px`,
      backgroundRepeat: "no-repeat",
    };
  }

  return (
    <aside className="browser-panel" aria-label={t("Browser")} data-browser-panel="">
      <div className="browser-tabs" role="tablist">
        {rt.tabs.map((tb) => (
          <div key={tb.id} className={tb.id === rt.activeId ? "browser-tab active" : "browser-tab"}>
            <button
              type="button"
              role="tab"
              aria-selected={tb.id === rt.activeId}
              data-tab-id={tb.id}
              onClick={() => rt.selectTab(tb.id)}
            >
              {tb.icon && <img src={tb.icon} alt="" width={14} height={14} />}
              {tb.loading ? "… " : ""}
              {tb.title || t("New tab")}
            </button>
            <button type="button" className="link" aria-label={t("Close tab")} onClick={() => rt.closeTab(tb.id)}>
              &#x2715;
            </button>
          </div>
        ))}
        <button type="button" className="link" aria-label={t("New tab")} onClick={() => rt.addTab("")}>
          +
        </button>
        <button type="button" className="link browser-close" aria-label={t("Close browser")} onClick={() => rt.setOpen(false)}>
          &#x2192;
        </button>
      </div>
      {tab?.kind === "file" && tab.file && <FileToolbar rt={rt} file={tab.file} />}
      {tab && (
        <div className="browser-toolbar">
          <button type="button" className="link" aria-label={t("Back")} onClick={() => rt.action(tab.id, "back")}>
            &#x2190;
          </button>
          <button type="button" className="link" aria-label={t("Forward")} onClick={() => rt.action(tab.id, "forward")}>
            &#x2192;
          </button>
          <button type="button" className="link" aria-label={t("Reload")} onClick={() => rt.action(tab.id, "reload")}>
            &#x21bb;
          </button>
          <form onSubmit={submit} className="browser-address">
            <input
              aria-label={t("Address")}
              value={draft}
              spellCheck={false}
              placeholder={t("Type an address")}
              onChange={(e) => setDraft(e.target.value)}
            />
          </form>
          <button type="button" className="link" aria-label={t("Zoom out")} onClick={() => rt.zoomBy(tab.id, -1)}>
            &#x2212;
          </button>
          <span className="browser-zoom">{Math.round(tab.zoom * 100)}%</span>
          <button type="button" className="link" aria-label={t("Zoom in")} onClick={() => rt.zoomBy(tab.id, 1)}>
            +
          </button>
          <button
            type="button"
            className="link"
            aria-label={tab.muted ? t("Unmute") : t("Mute")}
            onClick={() => rt.setMuted(tab.id, !tab.muted)}
          >
            {tab.muted ? "\u{1F507}" : "\u{1F50A}"}
          </button>
          <button type="button" className="link" aria-label={t("Find in page")} onClick={() => setFindOpen((o) => !o)}>
            &#x1F50D;
          </button>
          <button type="button" className="link" aria-label={t("Screenshot")} onClick={() => void rt.screenshot(tab.id, pageArea)}>
            &#x1F4F7;
          </button>
          <button type="button" className="link" aria-label={t("Print")} onClick={() => void rt.print(tab.id)}>
            &#x1F5B6;
          </button>
          {tab.kind === "web" && rt.supported === true && (
            <button
              type="button"
              className="link"
              aria-label={t("Annotate")}
              aria-pressed={rt.annotations.annotating(tab.id)}
              data-notes={rt.notes.get(tab.id)?.length ?? 0}
              onClick={() => rt.toggleAnnotate(tab.id)}
            >
              &#x270E;{(rt.notes.get(tab.id)?.length ?? 0) > 0 ? ` ${rt.notes.get(tab.id)!.length}` : ""}
            </button>
          )}
          <button
            type="button"
            className="link"
            aria-label={t("Downloads")}
            aria-expanded={rt.popoverOpen}
            onClick={() => rt.setPopover(!rt.popoverOpen)}
          >
            &#x2B73;
          </button>
          <button
            type="button"
            className="link"
            aria-label={t("Browser settings")}
            aria-expanded={settingsOpen}
            onClick={() => setSettingsOpen((o) => !o)}
          >
            &#x2699;
          </button>
        </div>
      )}
      {tab && findOpen && (
        <div className="browser-find">
          <input
            aria-label={t("Find in page")}
            value={query}
            autoFocus
            onChange={(e) => {
              setQuery(e.target.value);
              setFound(null);
            }}
            onKeyDown={onFindKey}
            onFocus={() => rt.findFocus(tab.id, true, document.hasFocus())}
            onBlur={() => rt.findFocus(tab.id, false, document.hasFocus())}
          />
          <button type="button" className="link" aria-label={t("Previous match")} onClick={() => void runFind(true)}>
            &#x2191;
          </button>
          <button type="button" className="link" aria-label={t("Next match")} onClick={() => void runFind(false)}>
            &#x2193;
          </button>
          <span className="muted" data-found={found === null ? "" : String(found)}>
            {found === null ? "" : found ? t("Found") : t("No results")}
          </span>
        </div>
      )}
      {rt.question && (
        <div className="browser-question" role="status">
          <span>{rt.question.message}</span>
          <button type="button" onClick={() => rt.dismissQuestion(true)}>
            {t(rt.question.action ?? "Open")}
          </button>
          <button type="button" className="link" aria-label={t("Dismiss")} onClick={() => rt.dismissQuestion(false)}>
            &#x2715;
          </button>
        </div>
      )}
      <div className="browser-page" ref={container}>
        {rt.popoverOpen && <DownloadsPopover rt={rt} />}
        {settingsOpen && <SettingsPopover rt={rt} />}
        {tab && (
          <div className="browser-placeholder" data-native-page={tab.id} ref={placeholder} style={snapshotStyle}>
            {tab.error && (
              <p role="alert" className="problem">
                {tab.error}
              </p>
            )}
            {tab.kind === "file" && tab.file && <FileView file={tab.file} />}
            {tab.kind === "web" && !tab.error && !tab.url && (
              <p className="muted">{t("Type an address to open a website.")}</p>
            )}
            {rt.supported === false && tab.kind === "web" && !tab.error && tab.url && <FramePage url={tab.url} />}
          </div>
        )}
        <DownloadPrompt rt={rt} />
      </div>
    </aside>
  );
}

const noSubscribe = () => () => undefined;
const noVersion = () => 0;

// The panel beside the chat, or the button that opens it. Outside the
// desktop application there are no views to show pages in.
export default function BrowserDock({ runtime }: { runtime?: BrowserPanelRuntime }) {
  const { shell, local, toasts, insideShell, http } = useServices();
  const rt =
    runtime ??
(shell ? pagePanel(shell, local, toasts) : null);
  rt?.useBackend(http);
  useSyncExternalStore(rt?.subscribe ?? noSubscribe, rt?.getVersion ?? noVersion);
  if (!rt || !insideShell) return null;
  if (!rt.open)
    return (
      <button type="button" className="browser-open" aria-label={t("Open browser")} onClick={() => rt.setOpen(true)}>
        &#x1F310;
      </button>
    );
  return <BrowserPanel rt={rt} />;
}
