import { useEffect, useState } from "react";

import { isOwnerAccount } from "../auth/account";
import { DEFAULT_CHAT_PREFERENCES, loadChatPreferences, loadThreads, saveChatPreferences, saveThreads } from "../chatStore";
import { t } from "../i18n";
import { openLogFolder } from "../leases";
import { Link } from "../router";
import { useAccount, useServices, useStore } from "../services";
import { errorText } from "../shell";
import { KEYS, readVersioned, writeVersioned } from "../storage";
import type { UpdateController } from "../update/controller";
import { applyTheme, PALETTES, storedPalette, storedTheme, THEMES, type Palette, type Theme } from "../theme";
import { ConfirmDialog, Modal, SHORTCUTS } from "../ui/dialogs";
import { ProblemText } from "../ui/ProblemText";
import { DownloadFolderSetting } from "../browser/downloadFolder";
import { exportChats, importChatsInto } from "../pages/chatTransfer";
import { ModelDownloadLocation } from "../pages/folders";
import { exportLogs, LogExportError } from "./logExport";
import { MicrophoneAccess } from "./microphone";
import { SkillList } from "./skills";
import { GpuRenderingRow, StartupRows } from "./ShellRows";
import { resolveTab, visibleTabs, type SettingsTab } from "./tabs";

function NeedsDesktop() {
  return <p className="muted">{t("This setting is available in the Zelvo desktop app.")}</p>;
}

export const UPDATE_CHECK_FAILED = "Couldn't check for updates. Check your connection and try again.";

// What the last check came to. A check that failed never reads "up to
// date": it says that it failed, with the shell's words in a fold.
function UpdateSection({ update }: { update: UpdateController }) {
  const state = useStore(update);
  const checking = state.status === "checking";
  let outcome: string;
  if (checking) outcome = t("Checking for updates…");
  else if (state.info && state.status === "available") outcome = t("desktopUpdate.available", state.info.version);
  else if (state.checkError) outcome = "";
  else if (state.hasChecked) outcome = t("Zelvo is up to date.");
  else outcome = t("Zelvo checks for updates automatically.");
  return (
    <section data-row="updates">
      <h3>{t("Updates")}</h3>
      {outcome && (
        <p className="muted" role="status" data-testid="update-outcome">
          {checking && <span className="spinner inline" aria-hidden="true" />}
          {outcome}
        </p>
      )}
      {!checking && state.checkError && (
        <ProblemText problem={{ message: t(UPDATE_CHECK_FAILED), details: state.checkError }} />
      )}
      <div className="actions">
        <button type="button" className="secondary" disabled={checking} onClick={() => void update.check()}>
          {checking ? t("Checking…") : t("Check for updates")}
        </button>
        {state.status === "available" && (
          <button type="button" disabled={!update.canInstall()} onClick={() => void update.install()}>
            {t("desktopUpdate.install")}
          </button>
        )}
      </div>
    </section>
  );
}

function GeneralTab() {
  const { shell, update } = useServices();
  return (
    <>
      {shell ? <StartupRows shell={shell} /> : <NeedsDesktop />}
      {update && <UpdateSection update={update} />}
    </>
  );
}

function ProfileTab() {
  const { local } = useServices();
  const [profile, setProfile] = useState(() =>
    readVersioned<{ displayName: string }>(local, KEYS.userProfile, 1, { displayName: "" }),
  );
  return (
    <label className="field">
      {t("Display name")}
      <input
        value={profile.displayName}
        onChange={(e) => {
          const next = { ...profile, displayName: e.target.value };
          setProfile(next);
          writeVersioned(local, KEYS.userProfile, 1, next);
        }}
      />
    </label>
  );
}

function AppearanceTab() {
  const { local, shell } = useServices();
  const [theme, setTheme] = useState<Theme>(() => storedTheme(local));
  const [palette, setPalette] = useState<Palette>(() => storedPalette(local));
  useEffect(() => {
    local.set(KEYS.theme, theme);
    local.set(KEYS.palette, palette);
    const dark = typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
    applyTheme(document, theme, palette, dark);
  }, [local, theme, palette]);
  return (
    <>
      <fieldset className="setting-row">
        <legend>{t("Theme")}</legend>
        {THEMES.map((value) => (
          <label key={value} className="choice">
            <input type="radio" name="theme" checked={theme === value} onChange={() => setTheme(value)} />
            {t(value === "system" ? "System" : value === "dark" ? "Dark" : "Light")}
          </label>
        ))}
      </fieldset>
      <label className="field">
        {t("Colour palette")}
        <select value={palette} onChange={(e) => setPalette(e.target.value as Palette)}>
          {PALETTES.map((p) => (
            <option key={p} value={p}>
              {p}
            </option>
          ))}
        </select>
      </label>
      {shell && <GpuRenderingRow shell={shell} />}
    </>
  );
}

export const REPAIR_WARNING = "Repair stops the server and any running chats. It can take several minutes.";

function SystemTab({ onClose }: { onClose: () => void }) {
  const { shell, backend } = useServices();
  const state = useStore(backend);
  const [problem, setProblem] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  if (!shell) return <NeedsDesktop />;
  return (
    <>
      <section>
        <h3>{t("Server")}</h3>
        <p className="muted">{t("Status: {0}", state.status)}</p>
        {!state.external && (
          <button type="button" className="secondary" onClick={() => setConfirming(true)}>
            {t("Repair the Zelvo install")}
          </button>
        )}
        {confirming && (
          <ConfirmDialog
            title={t("Repair the Zelvo install?")}
            body={t(REPAIR_WARNING)}
            confirm={t("Repair")}
            destructive
            onConfirm={() => {
              setConfirming(false);
              onClose();
              void backend.repair({ forceInstaller: true });
            }}
            onClose={() => setConfirming(false)}
          />
        )}
      </section>
      <section>
        <h3>{t("Folders")}</h3>
        <button
          type="button"
          className="secondary"
          onClick={() => openLogFolder(shell, null).catch((e) => setProblem(errorText(e)))}
        >
          {t("Open the log folder")}
        </button>
        {problem && <p className="problem">{problem}</p>}
      </section>
      <ModelDownloadLocation />
    </>
  );
}

function ChatTab() {
  const { local } = useServices();
  const [prefs, setPrefs] = useState(() => loadChatPreferences(local));
  const change = (patch: Partial<typeof prefs>) => {
    const next = { ...prefs, ...patch };
    setPrefs(next);
    saveChatPreferences(local, next);
  };
  return (
    <>
      <label className="field">
        {t("System prompt for new chats")}
        <textarea rows={4} value={prefs.systemPrompt} onChange={(e) => change({ systemPrompt: e.target.value })} />
      </label>
      <label className="field">
        {t("Temperature")} ({prefs.temperature.toFixed(1)})
        <input
          type="range"
          min={0}
          max={2}
          step={0.1}
          value={prefs.temperature}
          onChange={(e) => change({ temperature: Number(e.target.value) })}
        />
      </label>
      <button type="button" className="secondary" onClick={() => change(DEFAULT_CHAT_PREFERENCES)}>
        {t("Reset to defaults")}
      </button>
    </>
  );
}

function SecurityTab({ onClose }: { onClose: () => void }) {
  const { auth } = useServices();
  if (auth.loginMode() !== "multi") return <p className="muted">{t("This computer signs you in automatically.")}</p>;
  return (
    <Link to="/change-password" onClick={onClose}>
      {t("Change password")}
    </Link>
  );
}

function ApiTab() {
  const { api } = useServices();
  useStore({ subscribe: api.subscribe.bind(api), getState: () => api.get() });
  const base = (api.get() || window.location.origin) + "/v1";
  return (
    <>
      <p>{t("Other programs on this computer can use Zelvo's OpenAI-compatible API at:")}</p>
      <code className="copyable">{base}</code>
    </>
  );
}

const LOG_EXPORT_TEXTS = {
  forbidden: "Only a signed-in owner can export the logs.",
  outdated: "This Zelvo server is too old to export its logs. Update it, then try again.",
  failed: "Could not export the logs.",
} as const;

function LogsTab() {
  const services = useServices();
  const { shell, toasts } = services;
  const exportArchive = () =>
    exportLogs(services).then(
      (path) => path && toasts.show(t("Logs saved"), path),
      (error) =>
        toasts.show(
          t(LOG_EXPORT_TEXTS[error instanceof LogExportError ? error.kind : "failed"]),
          errorText(error),
        ),
    );
  const [lines, setLines] = useState<string[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    shell
      ?.invoke<string[]>("get_server_logs")
      .then((l) => setLines(Array.isArray(l) ? l : []))
      .catch((e) => setProblem(errorText(e)));
  }, [shell]);
  if (!shell) return <NeedsDesktop />;
  return (
    <>
      <button
        type="button"
        className="secondary"
        onClick={() => openLogFolder(shell, null).catch((e) => setProblem(errorText(e)))}
      >
        {t("Open the log folder")}
      </button>
      <button type="button" className="secondary" onClick={() => void exportArchive()}>
        {t("Export logs")}
      </button>
      {problem && <p className="problem">{problem}</p>}
      <pre className="log-view">{lines === null ? "" : lines.join("\n") || t("No server output yet.")}</pre>
    </>
  );
}

function DataTab() {
  const services = useServices();
  const [threads, setThreads] = useState(() => loadThreads(services.local));
  const archived = threads.filter((th) => th.archived);
  const restore = (id: string) => {
    const next = loadThreads(services.local).map((th) => (th.id === id ? { ...th, archived: false } : th));
    saveThreads(services.local, next);
    setThreads(next);
  };
  return (
    <>
      <div className="actions">
        <button type="button" className="secondary" onClick={() => void exportChats(services)}>
          {t("Export chats")}
        </button>
        <button type="button" className="secondary" onClick={() => void importChatsInto(services, null)}>
          {t("Import chats")}
        </button>
      </div>
      <section>
        <h3>{t("Archived chats")}</h3>
        {archived.length === 0 ? (
          <p className="muted">{t("No archived chats.")}</p>
        ) : (
          <>
            <ul className="result-list">
              {archived.map((th) => (
                <li key={th.id}>
                  {th.title}{" "}
                  <button type="button" className="link" onClick={() => restore(th.id)}>
                    {t("Restore")}
                  </button>
                </li>
              ))}
            </ul>
            <button type="button" className="secondary" onClick={() => void exportChats(services, new Date(), "archived")}>
              {t("Export archived chats")}
            </button>
          </>
        )}
      </section>
    </>
  );
}

function AboutTab() {
  const { shell } = useServices();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    if (!shell) return;
    shell
      .invoke<string>("plugin:app|version")
      .then((v) => setVersion(String(v).trim()))
      .catch((error) => {
        console.warn("Could not read the app version:", error);
        setVersion(t("unavailable"));
      });
  }, [shell]);
  return (
    <>
      <p>
        <strong>Zelvo</strong>
      </p>
      {shell && <p>{t("Version {0}", version ?? "…")}</p>}
      <p className="muted">{t("A local AI workspace. Licensed under the AGPL-3.0.")}</p>
    </>
  );
}

// Settings kept by the backend itself; this frame says what each holds.
const BACKEND_TABS: Partial<Record<SettingsTab, string>> = {
  "Remote & LAN": "Let other devices on your network use this Zelvo server, with a sign-in of their own.",
  Connections: "Connect model providers and services that chats and agents can use.",
  Accounts: "Add and remove the accounts that can sign in to this Zelvo server.",
  Agents: "Choose the tools and skills agents may use.",
  Voice: "Choose the voices and speech models of voice chats.",
  Browser: "Choose where the browser panel saves downloads.",
  Library: "Choose what the library keeps of generated files.",
};

export default function SettingsDialog({ onClose, initialTab }: { onClose: () => void; initialTab?: string }) {
  const { auth, shell } = useServices();
  const account = useAccount();
  const tabs = visibleTabs(isOwnerAccount(account), auth.loginMode());
  const [requested, setRequested] = useState<string | undefined>(initialTab);
  const tab = resolveTab(requested, tabs);

  let body;
  switch (tab) {
    case "General":
      body = <GeneralTab />;
      break;
    case "Profile":
      body = <ProfileTab />;
      break;
    case "Appearance":
      body = <AppearanceTab />;
      break;
    case "System":
      body = <SystemTab onClose={onClose} />;
      break;
    case "Chat":
      body = <ChatTab />;
      break;
    case "Security":
      body = <SecurityTab onClose={onClose} />;
      break;
    case "API":
      body = <ApiTab />;
      break;
    case "Shortcuts":
      body = (
        <dl className="shortcuts">
          {SHORTCUTS.map(([keys, what]) => (
            <div key={keys}>
              <dt>
                <kbd>{keys}</kbd>
              </dt>
              <dd>{t(what)}</dd>
            </div>
          ))}
        </dl>
      );
      break;
    case "Data":
      body = <DataTab />;
      break;
    case "Logs":
      body = <LogsTab />;
      break;
    case "About":
      body = <AboutTab />;
      break;
    case "Agents":
      body = (
        <>
          <p className="muted">{t(BACKEND_TABS.Agents ?? "")}</p>
          <SkillList />
        </>
      );
      break;
    case "Browser":
      body = (
        <>
          <p className="muted">{t(BACKEND_TABS.Browser ?? "")}</p>
          {shell ? <DownloadFolderSetting /> : <NeedsDesktop />}
        </>
      );
      break;
    case "Voice":
      body = (
        <>
          <p className="muted">{t(BACKEND_TABS.Voice ?? "")}</p>
          <MicrophoneAccess shell={shell} />
        </>
      );
      break;
    default:
      body = <p className="muted">{t(BACKEND_TABS[tab] ?? "")}</p>;
  }

  return (
    <Modal title={t("Settings")} onClose={onClose} wide>
      <div className="settings">
        <div className="settings-tabs" role="tablist" aria-orientation="vertical">
          {tabs.map((name) => (
            <button key={name} type="button" role="tab" aria-selected={name === tab} onClick={() => setRequested(name)}>
              {t(name)}
            </button>
          ))}
        </div>
        <div className="settings-body" role="tabpanel" aria-label={t(tab)}>
          <h3>{t(tab)}</h3>
          {body}
        </div>
      </div>
    </Modal>
  );
}
