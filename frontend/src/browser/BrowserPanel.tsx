import {
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type FormEvent,
  type KeyboardEvent,
  type PointerEvent as ReactPointerEvent,
  type RefObject,
} from "react";

import { copyText } from "../diagnostics/report";
import { t } from "../i18n";
import { useServices } from "../services";
import { RUNNABLE_EXTENSIONS } from "../shared/runnableExtensions";
import type { KeyValueStore } from "../storage";
import { formatBytes } from "../ui/format";
import { Icon, IconButton } from "../ui/icons";
import { useDismiss } from "../ui/useDismiss";
import { dockLayout, loadPanelWidth, PANEL_MIN, savePanelWidth, type DockLayout } from "./dockLayout";
import { DownloadFolderSetting } from "./downloadFolder";
import { displayName, isDangerousName, type DownloadRow } from "./downloads";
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

// A page can start a download at any moment, so the prompt takes the
// keyboard on "Cancel", never on "Download"; Escape answers "Cancel" (and
// remembers nothing), Enter presses the focused button.
function DownloadPrompt({ rt }: { rt: BrowserPanelRuntime }) {
  const [remember, setRemember] = useState(false);
  const cancel = useRef<HTMLButtonElement>(null);
  const prompt = rt.prompt;
  useEffect(() => {
    setRemember(false);
    if (!prompt) return;
    cancel.current?.focus();
    rt.takeKeyboard(prompt.tabId);
  }, [rt, prompt?.id]);
  if (!prompt) return null;
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    rt.answerPrompt(false, false);
  };
  return (
    <div
      className="browser-prompt"
      role="dialog"
      aria-label={t(prompt.title)}
      data-prompt={prompt.id}
      onKeyDown={onKeyDown}
    >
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
        <button ref={cancel} type="button" className="secondary" onClick={() => rt.answerPrompt(false, remember)}>
          {t("Cancel")}
        </button>
        <button type="button" onClick={() => rt.answerPrompt(true, remember)}>
          {t("Download")}
        </button>
      </div>
    </div>
  );
}

// One row of a download the page let through: the shell reports only its
// end, so a running one shows a bar without a measure until then.
function RunningRow({ row }: { row: DownloadRow }) {
  return (
    <li className="download-row" data-state={row.state}>
      <span className="download-name">{row.name}</span>
      {row.state === "running" ? (
        <>
          <progress className="download-progress" aria-label={t("Downloading {0}", row.name)} />
          <span className="muted">{t("Downloading…")}</span>
        </>
      ) : row.state === "failed" ? (
        <span className="problem">{t("Failed")}</span>
      ) : (
        <span className="muted">{row.size !== null && row.size !== undefined ? formatBytes(row.size) : t("Done")}</span>
      )}
    </li>
  );
}

function DownloadsPopover({ rt, popover }: { rt: BrowserPanelRuntime; popover: RefObject<HTMLDivElement | null> }) {
  const { shell, toasts } = useServices();
  const rows = [...rt.downloads.rows.entries()];
  const running = rows.filter(([, row]) => row.state === "running");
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
    <div className="popover browser-downloads" role="region" aria-label={t("Downloads")} ref={popover}>
      {running.length === 0 && rt.downloads.history.length === 0 && <p className="muted">{t("No downloads yet")}</p>}
      <ul>
        {running.map(([id, row]) => (
          <RunningRow key={id} row={row} />
        ))}
        {rt.downloads.history.map((d, i) => {
          const name = displayName(d.name);
          const id = d.downloadId;
          const known = id !== undefined && id !== null;
          const gone = known && missing.has(String(id));
          return (
            <li key={`h${i}`} className="download-row">
              <span className="download-name" title={name}>
                {name}
              </span>
              <span className="muted download-detail">
                {gone ? t("File moved or deleted") : typeof d.size === "number" ? formatBytes(d.size) : ""}
              </span>
              {known && !gone && (
                <span className="download-actions">
                  {!isDangerousName(d.name, RUNNABLE_EXTENSIONS) && (
                    <button type="button" className="link" onClick={() => void open(id, name)}>
                      {t("Open")}
                    </button>
                  )}
                  <button type="button" className="link" onClick={() => void reveal(id, name)}>
                    {t("Show in folder")}
                  </button>
                </span>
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

function SettingsPopover({ rt, popover }: { rt: BrowserPanelRuntime; popover: RefObject<HTMLDivElement | null> }) {
  const prefs = rt.prefs();
  const retention = (days: number) => (days === 0 ? t("Forever") : days === 1 ? t("1 day") : t("{0} days", String(days)));
  return (
    <div className="popover browser-settings" role="region" aria-label={t("Browser settings")} ref={popover}>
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
      <DownloadFolderSetting />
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
            title={t("Open options")}
            aria-haspopup="menu"
            aria-expanded={menuOpen}
            onMouseEnter={askApps}
            onFocus={askApps}
            onClick={() => setMenuOpen((o) => !o)}
          >
            <Icon name="chevronDown" />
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

// A tab's site icon, or the globe when the site has none or it does not
// load (a broken image would leave an empty square).
export function TabIcon({ icon, kind }: { icon: string | null; kind: "web" | "file" }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (icon && failed !== icon)
    return <img src={icon} alt="" width={14} height={14} onError={() => setFailed(icon)} />;
  return <Icon name={kind === "file" ? "file" : "globe"} size={14} />;
}

export function BrowserPanel({
  rt,
  layout = null,
  onResize,
}: {
  rt: BrowserPanelRuntime;
  layout?: DockLayout | null;
  onResize?: (width: number, done: boolean) => void;
}) {
  useSyncExternalStore(rt.subscribe, rt.getVersion);
  const container = useRef<HTMLDivElement>(null);
  const placeholder = useRef<HTMLDivElement>(null);
  const settingsPopover = useRef<HTMLDivElement>(null);
  const settingsButton = useRef<HTMLDivElement>(null);
  const downloadsPopover = useRef<HTMLDivElement>(null);
  const downloadsButton = useRef<HTMLDivElement>(null);
  const tab = rt.active;
  // The active tab, close button included, is scrolled into the strip.
  const activeTab = useRef<HTMLDivElement>(null);
  useEffect(() => activeTab.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" }), [rt.activeId]);
  const [draft, setDraft] = useState(tab?.address ?? "");
  // The tab the user has just opened with "+": its address field takes the
  // keyboard once the tab is drawn. Tabs that pages, the assistant, chat
  // links or files open leave the keyboard where the user is typing.
  const addressField = useRef<HTMLInputElement>(null);
  const addressWanted = useRef<string | null>(null);
  useEffect(() => {
    if (!tab || addressWanted.current !== tab.id) return;
    addressWanted.current = null;
    addressField.current?.focus();
  }, [tab?.id]);
  const openNewTab = () => {
    const id = rt.addTab("");
    addressWanted.current = id;
    // A page's view may hold the window's keyboard; typing belongs in the
    // main view's address field now.
    rt.takeKeyboard(id);
  };
  const [findOpen, setFindOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<boolean | null>(null);

  useEffect(() => {
    void rt.start();
  }, [rt]);
  useEffect(() => setDraft(tab?.address ?? ""), [tab?.id, tab?.address]);
  useDismiss(settingsOpen, () => setSettingsOpen(false), [settingsPopover, settingsButton]);
  useDismiss(rt.popoverOpen, () => rt.setPopover(false), [downloadsPopover, downloadsButton]);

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

  // The desktop's own tools: a page in a frame of an ordinary browser can be
  // neither searched, photographed, printed nor saved.
  const desktop = rt.desktop;
  const webPage = tab?.kind === "web" && !!tab.url && !tab.error;
  const overlay = layout?.overlay === true;
  const style: React.CSSProperties | undefined = layout ? { width: layout.panel } : undefined;

  return (
    <aside
      className={overlay ? "browser-panel overlay" : "browser-panel"}
      aria-label={t("Browser")}
      data-browser-panel=""
      style={style}
    >
      {layout && !overlay && onResize && <Splitter width={layout.panel} onResize={onResize} />}
      {/* The tabs scroll and shrink; "New tab" and "Close browser" stay in
          reach beside them whatever the number of tabs. */}
      <div className="browser-tabs">
        {overlay && (
          <button type="button" className="secondary browser-back-to-chat" onClick={() => rt.setOpen(false)}>
            <Icon name="back" /> {t("Back to chat")}
          </button>
        )}
        <div className="browser-tab-strip" role="tablist">
          {rt.tabs.map((tb) => (
            <div
              key={tb.id}
              className={tb.id === rt.activeId ? "browser-tab active" : "browser-tab"}
              ref={tb.id === rt.activeId ? activeTab : undefined}
            >
              <button
                type="button"
                role="tab"
                aria-selected={tb.id === rt.activeId}
                data-tab-id={tb.id}
                title={tb.title || t("New tab")}
                onClick={() => rt.selectTab(tb.id)}
              >
                <TabIcon icon={tb.icon} kind={tb.kind} />
                {tb.loading && <span className="spinner inline" role="img" aria-label={t("Loading")} />}
                <span className="browser-tab-title">{tb.title || t("New tab")}</span>
              </button>
              <IconButton icon="close" label={t("Close tab")} className="link" onClick={() => rt.closeTab(tb.id)} />
            </div>
          ))}
        </div>
        <IconButton icon="plus" label={t("New tab")} className="link" onClick={openNewTab} />
        <IconButton icon="panelClose" label={t("Close browser")} className="link browser-close" onClick={() => rt.setOpen(false)} />
      </div>
      {tab?.kind === "file" && tab.file && <FileToolbar rt={rt} file={tab.file} />}
      {tab && (
        <div className="browser-toolbar">
          <IconButton icon="back" label={t("Back")} className="link" onClick={() => rt.action(tab.id, "back")} />
          <IconButton icon="forward" label={t("Forward")} className="link" onClick={() => rt.action(tab.id, "forward")} />
          <IconButton icon="reload" label={t("Reload")} className="link" onClick={() => rt.action(tab.id, "reload")} />
          <form onSubmit={submit} className="browser-address">
            <input
              ref={addressField}
              aria-label={t("Address")}
              value={draft}
              spellCheck={false}
              placeholder={t("Type an address")}
              onChange={(e) => setDraft(e.target.value)}
            />
          </form>
          <span className="browser-zoom-group" role="group" aria-label={t("Zoom")}>
            <IconButton icon="minus" label={t("Zoom out")} className="link" onClick={() => rt.zoomBy(tab.id, -1)} />
            <span className="browser-zoom">{Math.round(tab.zoom * 100)}%</span>
            <IconButton icon="plus" label={t("Zoom in")} className="link" onClick={() => rt.zoomBy(tab.id, 1)} />
          </span>
          {desktop && (
            <IconButton
              icon={tab.muted ? "muted" : "speaker"}
              label={tab.muted ? t("Unmute") : t("Mute")}
              className="link"
              onClick={() => rt.setMuted(tab.id, !tab.muted)}
            />
          )}
          {desktop && (
            <IconButton icon="search" label={t("Find in page")} className="link" onClick={() => setFindOpen((o) => !o)} />
          )}
          {desktop && (
            <IconButton icon="camera" label={t("Screenshot")} className="link" onClick={() => void rt.screenshot(tab.id, pageArea)} />
          )}
          {desktop && tab.kind === "web" && rt.supported === true && (
            <IconButton
              icon="savePage"
              label={t("Save page as…")}
              className="link"
              disabled={!webPage}
              onClick={() => void rt.savePage(tab.id)}
            />
          )}
          {desktop && <IconButton icon="printer" label={t("Print")} className="link" onClick={() => void rt.print(tab.id)} />}
          {tab.kind === "web" && rt.supported === true && (
            <IconButton
              icon="pen"
              label={t("Annotate")}
              className="link"
              aria-pressed={rt.annotations.annotating(tab.id)}
              data-notes={rt.notes.get(tab.id)?.length ?? 0}
              onClick={() => rt.toggleAnnotate(tab.id)}
            >
              {(rt.notes.get(tab.id)?.length ?? 0) > 0 ? <span className="badge">{rt.notes.get(tab.id)!.length}</span> : null}
            </IconButton>
          )}
          {desktop && (
            <div className="toolbar-anchor" ref={downloadsButton}>
              <IconButton
                icon="download"
                label={t("Downloads")}
                className="link"
                aria-expanded={rt.popoverOpen}
                onClick={() => rt.setPopover(!rt.popoverOpen)}
              >
                {[...rt.downloads.rows.values()].some((r) => r.state === "running") && (
                  <span className="badge dot" aria-hidden="true" />
                )}
              </IconButton>
            </div>
          )}
          <div className="toolbar-anchor" ref={settingsButton}>
            <IconButton
              icon="gear"
              label={t("Browser settings")}
              className="link"
              aria-expanded={settingsOpen}
              onClick={() => setSettingsOpen((o) => !o)}
            />
          </div>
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
          <IconButton icon="chevronUp" label={t("Previous match")} className="link" onClick={() => void runFind(true)} />
          <IconButton icon="chevronDown" label={t("Next match")} className="link" onClick={() => void runFind(false)} />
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
          <IconButton icon="close" label={t("Dismiss")} className="link" onClick={() => rt.dismissQuestion(false)} />
        </div>
      )}
      <div className="browser-page" ref={container}>
        {rt.popoverOpen && <DownloadsPopover rt={rt} popover={downloadsPopover} />}
        {settingsOpen && <SettingsPopover rt={rt} popover={settingsPopover} />}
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

export const SPLITTER_STEP = 16;

// The panel's left edge: dragged (or moved with the arrow keys) it sets
// the width the user wants; the layout keeps the chat usable beside it.
function Splitter({ width, onResize }: { width: number; onResize: (width: number, done: boolean) => void }) {
  const drag = useRef<{ x: number; width: number } | null>(null);
  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    drag.current = { x: event.clientX, width };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (drag.current) onResize(drag.current.width + drag.current.x - event.clientX, false);
  };
  const onPointerUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    onResize(drag.current.width + drag.current.x - event.clientX, true);
    drag.current = null;
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = event.key === "ArrowLeft" ? SPLITTER_STEP : event.key === "ArrowRight" ? -SPLITTER_STEP : 0;
    if (!step) return;
    event.preventDefault();
    onResize(width + step, true);
  };
  return (
    <div
      className="browser-splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label={t("Resize the browser panel")}
      title={t("Drag to resize the browser panel")}
      aria-valuenow={width}
      aria-valuemin={PANEL_MIN}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={() => (drag.current = null)}
      onKeyDown={onKeyDown}
    />
  );
}

// The room right of the sidebar, and the width the user chose for the
// panel; the layout follows the window. The frame hears of it through two
// attributes: whether the chat's conversation list folds away, and whether
// the panel covers the chat.
function useDockLayout(panel: RefObject<HTMLElement | null>, local: KeyValueStore) {
  const [preferred, setPreferred] = useState<number | null>(() => loadPanelWidth(local));
  const [available, setAvailable] = useState<number | null>(null);
  useLayoutEffect(() => {
    const frame = panel.current?.parentElement;
    if (!frame) return;
    const measure = () => {
      const sidebar = frame.querySelector<HTMLElement>(":scope > .sidebar");
      setAvailable(frame.getBoundingClientRect().width - (sidebar?.getBoundingClientRect().width ?? 0));
    };
    measure();
    const resizes = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    resizes?.observe(frame);
    window.addEventListener("resize", measure);
    return () => {
      resizes?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [panel]);
  const layout = available === null ? null : dockLayout(available, preferred);
  const folded = layout?.threadsFolded ?? false;
  const overlay = layout?.overlay ?? false;
  useLayoutEffect(() => {
    const frame = panel.current?.parentElement;
    if (!frame) return;
    frame.toggleAttribute("data-chat-threads-folded", folded);
    frame.dataset.browserDock = overlay ? "overlay" : "beside";
    return () => {
      frame.removeAttribute("data-chat-threads-folded");
      delete frame.dataset.browserDock;
    };
  }, [panel, folded, overlay]);
  const resize = (width: number, done: boolean) => {
    const next = available === null ? width : dockLayout(available, width).panel;
    setPreferred(next);
    if (done) savePanelWidth(local, next);
  };
  return { layout, resize };
}

function DockedPanel({ rt }: { rt: BrowserPanelRuntime }) {
  const { local } = useServices();
  const anchor = useRef<HTMLSpanElement>(null);
  const { layout, resize } = useDockLayout(anchor, local);
  return (
    <>
      <span ref={anchor} hidden />
      <BrowserPanel rt={rt} layout={layout} onResize={resize} />
    </>
  );
}

// The panel beside the chat, or the button that opens it. In the desktop
// application pages show in native views; in an ordinary browser in frames
// the backend feeds.
export default function BrowserDock({ runtime }: { runtime?: BrowserPanelRuntime }) {
  const { shell, local, toasts, http, activity } = useServices();
  const rt = runtime ?? pagePanel(shell, local, toasts, activity);
  rt.useBackend(http);
  rt.useActivity(activity);
  useSyncExternalStore(rt.subscribe, rt.getVersion);
  if (!rt.open)
    return <IconButton icon="globe" label={t("Open browser")} className="browser-open" onClick={() => rt.setOpen(true)} />;
  return <DockedPanel rt={rt} />;
}
