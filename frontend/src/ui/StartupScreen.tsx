import { useEffect, useState } from "react";

import { MANAGED_PORT, readableLine, type BackendState } from "../backend/controller";
import { TEXT } from "../backend/messages";
import { t } from "../i18n";
import { portInUse } from "../problems";
import { errorText } from "../shell";
import { useServices, useStore } from "../services";
import { CopyDiagnostics } from "./Diagnostics";
import { ProblemText } from "./ProblemText";

const ROTATE_MS = 5_000;

// Cycles through `items` every five seconds while `active`.
function useRotation(items: string[], active: boolean): string {
  const [index, setIndex] = useState(0);
  useEffect(() => {
    if (!active) {
      setIndex(0);
      return;
    }
    const timer = setInterval(() => setIndex((i) => i + 1), ROTATE_MS);
    return () => clearInterval(timer);
  }, [active]);
  return items[index % items.length];
}

function Spinner() {
  return <div className="spinner" aria-hidden="true" />;
}

function Output({ lines }: { lines: string[] }) {
  if (lines.length === 0) return null;
  return (
    <details className="output">
      <summary>{t("desktopStartup.output")}</summary>
      <pre>{lines.slice(-200).map(readableLine).join("\n")}</pre>
    </details>
  );
}

// Where an install or repair is: the script's own step, its latest detail,
// and during a long silence the download it is waiting for.
function Progress({ state }: { state: BackendState }) {
  const beat = state.heartbeat;
  return (
    <div className="install-progress">
      {state.stepText && <p className="install-step">{state.stepText}</p>}
      {state.progressDetail && <p className="muted install-detail">{state.progressDetail}</p>}
      {beat?.download && (
        <p className="install-download" data-testid="current-download">
          {t("desktopStartup.install.currentDownload", beat.download)}
        </p>
      )}
      {beat && <p className="muted">{t("desktopStartup.install.elapsed", beat.elapsed)}</p>}
    </div>
  );
}

interface Location {
  path: string;
  is_default: boolean;
  can_change: boolean;
}

function InstallPrompt() {
  const { backend, shell } = useServices();
  const [chatOnly, setChatOnly] = useState(false);
  const [longPaths, setLongPaths] = useState(false);
  const [location, setLocation] = useState<Location | null>(null);
  const [locationError, setLocationError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    shell
      ?.invoke<Location>("quarno_install_location")
      .then((l) => live && setLocation(l))
      .catch((e) => live && setLocationError(errorText(e)));
    return () => {
      live = false;
    };
  }, [shell]);

  const changeLocation = async (command: string) => {
    setLocationError(null);
    try {
      const next = await shell?.invoke<Location | null>(command);
      if (next) setLocation(next);
    } catch (error) {
      setLocationError(errorText(error));
    }
  };

  if (longPaths) {
    return (
      <section className="startup-card" data-screen="long-paths">
        <h1>{t("desktopStartup.longPaths.title")}</h1>
        <p>{t("desktopStartup.longPaths.body")}</p>
        <div className="actions">
          <button type="button" onClick={() => void backend.continueLongPaths()}>
            {t("desktopStartup.longPaths.continue")}
          </button>
          <button type="button" className="secondary" onClick={() => void backend.skipLongPaths()}>
            {t("desktopStartup.longPaths.skip")}
          </button>
        </div>
      </section>
    );
  }

  return (
    <section className="startup-card" data-screen="install-prompt">
      <h1>{t("desktopStartup.welcome")}</h1>
      <p>{t("desktopStartup.installIntro")}</p>
      <label className="check">
        <input type="checkbox" checked={chatOnly} onChange={(e) => setChatOnly(e.target.checked)} />
        {t("desktopStartup.chatOnly")}
      </label>
      {location?.can_change && (
        <div className="location">
          <div className="muted">{t("desktopStartup.installLocation")}</div>
          <code>{location.path}</code>
          <div className="links">
            <button
              type="button"
              className="link"
              onClick={() => void changeLocation("choose_quarno_install_location")}
            >
              {t("desktopStartup.changeLocation")}
            </button>
            {!location.is_default && (
              <button
                type="button"
                className="link"
                onClick={() => void changeLocation("reset_quarno_install_location")}
              >
                {t("desktopStartup.useDefaultLocation")}
              </button>
            )}
          </div>
        </div>
      )}
      {locationError && <p className="problem">{locationError}</p>}
      <div className="actions">
        <button
          type="button"
          onClick={async () => {
            if ((await backend.getStarted(chatOnly)) === "long-paths") setLongPaths(true);
          }}
        >
          {t("desktopStartup.getStarted")}
        </button>
      </div>
    </section>
  );
}

const INSTALL_PHASES = [
  "desktopStartup.install.preparing",
  "desktopStartup.install.preparing",
  "desktopStartup.install.downloading",
  "desktopStartup.install.downloading",
  "desktopStartup.install.installing",
  "desktopStartup.install.installing",
];
const INSTALL_HINTS = [
  "desktopStartup.install.continuesAutomatically",
  "desktopStartup.install.fewMinutes",
  "desktopStartup.install.someTakeLonger",
];

export function installPhaseKey(stepIndex: number): string {
  if (stepIndex < 0) return INSTALL_PHASES[0];
  return INSTALL_PHASES[stepIndex] ?? "desktopStartup.install.finishing";
}

function Installing({ state }: { state: BackendState }) {
  const hint = useRotation(INSTALL_HINTS, true);
  return (
    <section className="startup-card" data-screen="installing">
      <Spinner />
      <h1>{t(installPhaseKey(state.stepIndex))}</h1>
      <Progress state={state} />
      <p className="muted">{t(hint)}</p>
      <Output lines={state.lines} />
    </section>
  );
}

// What a failure means in plain words, where the status alone does not
// say it: a backend that stopped after it had run, and a port another
// program holds (which only the output tells).
export function failureHint(state: BackendState): { heading: string | null; hint: string | null } {
  const port = portInUse(state.lines, MANAGED_PORT);
  if (port !== null)
    return { heading: null, hint: t("Port {0} is in use by another program.", port) + " " + t("desktopStartup.portInUse.advice") };
  if (state.status === "error" && state.error === TEXT.crashed && state.hasRun)
    return { heading: t("desktopStartup.crashed"), hint: t("desktopStartup.crashed.advice") };
  return { heading: null, hint: null };
}

// The names the shell accepts for system packages; only such names are
// offered in a command to run by hand.
const PACKAGE_NAME = /^[a-zA-Z0-9][a-zA-Z0-9.+-]*$/;

// After the system packages could not be installed (the elevation flow is
// still set: only its failure ends an install or a repair with it), the
// command that installs them by hand, or null where the shell's reply says
// itself what to do: it names a command (pkexec is missing), or this system
// has no apt-get to run.
export function elevationFailure(state: BackendState): { command: string | null } | null {
  if (state.elevationFlow === null || (state.status !== "install-error" && state.status !== "repair-error")) return null;
  const reply = state.error ?? "";
  const replySaysWhatToDo = /`[^`]+`/.test(reply) || reply.includes("apt-based Linux distributions");
  const names = state.elevationPackages;
  const command =
    replySaysWhatToDo || names.length === 0 || !names.every((name) => PACKAGE_NAME.test(name))
      ? null
      : `sudo apt-get install -y ${names.join(" ")}`;
  return { command };
}

// What was not done and how to do it by hand, in plain words; the shell's
// own reply in the fold, or in the open where it is the instruction.
function ElevationFailure({
  state,
  command,
  retryLabel,
}: {
  state: BackendState;
  command: string | null;
  retryLabel: string;
}) {
  return (
    <>
      <ProblemText
        problem={{ message: t("desktopStartup.elevation.failed"), details: command !== null ? state.error : null }}
      />
      {command !== null ? (
        <>
          <p>{t("desktopStartup.elevation.byHand", retryLabel)}</p>
          <p>
            <code data-testid="by-hand-command">{command}</code>
          </p>
        </>
      ) : (
        state.error && <p className="failure-hint">{state.error}</p>
      )}
    </>
  );
}

function Failure({
  state,
  title,
  retryLabel,
  onRetry,
}: {
  state: BackendState;
  title: string;
  retryLabel: string;
  onRetry: () => void;
}) {
  const { backend } = useServices();
  const { heading, hint } = failureHint(state);
  const elevation = elevationFailure(state);
  return (
    <section className="startup-card" data-screen={state.status}>
      <h1>{heading ?? title}</h1>
      {elevation ? (
        <ElevationFailure state={state} command={elevation.command} retryLabel={retryLabel} />
      ) : (
        state.error && (
          <p role="alert" className="problem">
            {state.error}
          </p>
        )
      )}
      {hint && <p className="failure-hint">{hint}</p>}
      {state.diskFull && <p className="problem">{t("desktopStartup.diskFull")}</p>}
      <div className="actions">
        <button type="button" onClick={onRetry}>
          {retryLabel}
        </button>
      </div>
      <CopyDiagnostics snapshot={() => backend.snapshot()} />
      <Output lines={state.lines} />
    </section>
  );
}

function Starting({ state }: { state: BackendState }) {
  const alternating = useRotation(
    ["desktopStartup.starting", "desktopStartup.loadingProjects"],
    state.messageKey === "desktopStartup.starting",
  );
  const key = state.messageKey === "desktopStartup.starting" ? alternating : state.messageKey;
  return (
    <section className="startup-card" data-screen="starting">
      <Spinner />
      <h1>{t(key)}</h1>
    </section>
  );
}

// What covers the window until the application can show: one screen per
// state of the backend.
export function StartupScreen() {
  const { backend } = useServices();
  const state = useStore(backend);
  const retry = () => void backend.retry();

  let screen;
  switch (state.status) {
    case "checking":
      screen = (
        <section className="startup-card" data-screen="checking">
          <Spinner />
          <h1>{t("desktopStartup.checking")}</h1>
        </section>
      );
      break;
    case "not-installed":
      screen = <InstallPrompt />;
      break;
    case "installing":
      screen = <Installing state={state} />;
      break;
    case "install-error":
      screen = (
        <Failure
          state={state}
          title={t("desktopStartup.installFailed")}
          retryLabel={t("desktopStartup.retryInstall")}
          onRetry={() => void backend.install()}
        />
      );
      break;
    case "needs-elevation":
      screen = (
        <section className="startup-card" data-screen="needs-elevation">
          <h1>{t("desktopStartup.elevation.title")}</h1>
          <p>{t("desktopStartup.elevation.body")}</p>
          <ul className="packages">
            {state.elevationPackages.map((p) => (
              <li key={p}>
                <code>{p}</code>
              </li>
            ))}
          </ul>
          <div className="actions">
            <button type="button" onClick={() => void backend.approveElevation()}>
              {t("desktopStartup.elevation.approve")}
            </button>
            <button type="button" className="secondary" onClick={() => void backend.cancelElevation()}>
              {t("desktopStartup.elevation.cancel")}
            </button>
          </div>
        </section>
      );
      break;
    case "repairing":
      screen = (
        <section className="startup-card" data-screen="repairing">
          <Spinner />
          <h1>{t("desktopStartup.repairing")}</h1>
          <Progress state={state} />
          <Output lines={state.lines} />
        </section>
      );
      break;
    case "repair-error":
      screen = (
        <Failure
          state={state}
          title={t("desktopStartup.repairFailed")}
          retryLabel={t("desktopStartup.retry")}
          onRetry={retry}
        />
      );
      break;
    case "stopped":
      screen = (
        <section className="startup-card" data-screen="stopped">
          <h1>{t("desktopStartup.serverStopped")}</h1>
          <div className="actions">
            <button type="button" onClick={retry}>
              {t("desktopStartup.startServer")}
            </button>
          </div>
        </section>
      );
      break;
    case "error":
      screen = (
        <Failure
          state={state}
          title={t("desktopStartup.error")}
          retryLabel={t("desktopStartup.retry")}
          onRetry={retry}
        />
      );
      break;
    case "starting":
    case "running":
      screen = <Starting state={state} />;
      break;
  }
  return (
    <div className="startup" data-status={state.status}>
      {screen}
    </div>
  );
}
