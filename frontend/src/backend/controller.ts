import type { ApiBase } from "../apiBase";
import { listenAll, SHELL_EVENTS } from "../events";
import { errorText, type ShellApi, type ShellEvent } from "../shell";
import { KEYS, type KeyValueStore } from "../storage";
import {
  conflictMessage,
  isLlamaRuntimeReason,
  llamaMissingAgainMessage,
  llamaRepairFailedMessage,
  reasonBase,
  staleMessage,
  TEXT,
} from "./messages";

export type BackendStatus =
  | "checking"
  | "not-installed"
  | "installing"
  | "install-error"
  | "needs-elevation"
  | "repairing"
  | "repair-error"
  | "starting"
  | "running"
  | "stopped"
  | "error";

export type ElevationFlow = "install" | "repair";

export interface BackendState {
  status: BackendStatus;
  // The last lines of backend, install and repair output.
  lines: string[];
  error: string | null;
  diskFull: boolean;
  // -1 before any step; counted up by distinct step texts; 999 when done.
  stepIndex: number;
  progressDetail: string | null;
  // The install's or repair's current step, as the script names it.
  stepText: string | null;
  // The last heartbeat of a silent install: the download it names, if any,
  // and how long the install has run.
  heartbeat: InstallHeartbeat | null;
  messageKey: string;
  elevationPackages: string[];
  elevationFlow: ElevationFlow | null;
  // Attached to a backend the shell does not own.
  external: boolean;
  signInFailure: string | null;
  // The backend has run in this window: a later crash is not a failed start.
  hasRun: boolean;
}

export interface InstallHeartbeat {
  // "name (size)" of the download under way, or null while the install is
  // simply still working.
  download: string | null;
  elapsed: string;
}

// The shell's words for a silent install: "downloading NAME (SIZE)" or
// "still working", the step in quotes, and how long it has run.
const HEARTBEAT = /^(?:downloading (\S+) \((.*?)\)|still working)(?: during "(.*)")? -- (.+) so far$/;

export function readHeartbeat(line: string): InstallHeartbeat | null {
  const match = HEARTBEAT.exec(line.trim());
  if (!match) return null;
  return { download: match[1] ? `${match[1]} (${match[2]})` : null, elapsed: match[4] };
}

// Output lines as a person reads them: a marker line ("[TAURI:STEP] ...")
// shows its text without the bracketed marker.
export function readableLine(line: string): string {
  return line.replace(/^\[TAURI:[A-Z_]+\] ?/, "");
}

export interface PreflightReply {
  disposition?: string;
  port?: number | null;
  reason?: string | null;
  can_auto_repair?: boolean;
}

export interface DiagnosticsSnapshot {
  status: BackendStatus;
  error: string | null;
  currentStepIndex: number;
  progressDetail: string | null;
  elevationPackages: string[];
  lastUiLogLines: string[];
  flow: "install" | "repair" | "backend";
}

// What the controller needs of the automatic sign-in: its recorded failure,
// clearing it on a retry, and a notice when a new one is recorded.
export interface SignInFailures {
  failure(): string | null;
  clearFailure(): void;
  onFailure(fn: (text: string) => void): () => void;
}

export interface BackendControllerDeps {
  // Null outside the shell: then the backend is the page's own origin.
  shell: ShellApi | null;
  api: ApiBase;
  session: KeyValueStore;
  local: KeyValueStore;
  signIn: SignInFailures;
  now?: () => number;
  log?: (message: string, error?: unknown) => void;
  settings?: Partial<BackendControllerSettings>;
}

export interface BackendControllerSettings {
  busyRecheckMs: number;
  busyLimit: number;
  portPollMs: number;
  healthIntervalMs: number;
  healthFailureLimit: number;
  maxLines: number;
  recentRepairMs: number;
}

export const BACKEND_CONTROLLER_SETTINGS: BackendControllerSettings = {
  busyRecheckMs: 5_000,
  // Sixty waits are tolerated; the next consecutive one ends them.
  busyLimit: 60,
  portPollMs: 500,
  healthIntervalMs: 15_000,
  healthFailureLimit: 3,
  maxLines: 500,
  recentRepairMs: 604_800_000,
};

export const MANAGED_PORT = 8888;

// The install script's and the update command's step lines begin with it.
const STEP_MARKER = "[TAURI:STEP] ";

// Where an install or repair stands before its first step.
const NO_PROGRESS = { stepIndex: -1, progressDetail: null, stepText: null, heartbeat: null } as const;

const INITIAL: BackendState = {
  status: "checking",
  lines: [],
  error: null,
  diskFull: false,
  ...NO_PROGRESS,
  messageKey: "desktopStartup.starting",
  elevationPackages: [],
  elevationFlow: null,
  external: false,
  signInFailure: null,
  hasRun: false,
};

// Takes the backend from "checking" to "running" and keeps it there: the
// first preflight, the managed start and its port wait, install, repair and
// elevation, crashes and time-outs, the health of a backend the shell does
// not own, and the tray's start/stop item. Framework-free, so every rule is
// tested without a screen.
export class BackendController {
  private state: BackendState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private readonly settings: BackendControllerSettings;
  private readonly now: () => number;
  private readonly log: (message: string, error?: unknown) => void;

  private unlisten: (() => void) | null = null;
  private unlistenSignIn: (() => void) | null = null;
  private disposed = false;

  private preflightInFlight = false;
  private busyCount = 0;
  private busyTimer: ReturnType<typeof setTimeout> | null = null;

  private starting = false;
  private startGeneration = 0;
  private pendingPort: unknown = null;
  private timeoutReported = false;
  private wakePortWait: (() => void) | null = null;

  private healthTimer: ReturnType<typeof setInterval> | null = null;
  private stopping = false;
  private repairInFlight = false;

  private stepTexts = new Set<string>();
  private chatOnly = false;
  private lastRepairForced = false;
  private lastRepairReason: string | null = null;

  constructor(private readonly deps: BackendControllerDeps) {
    this.settings = { ...BACKEND_CONTROLLER_SETTINGS, ...deps.settings };
    this.now = deps.now ?? Date.now;
    this.log = deps.log ?? ((message, error) => console.warn(message, error));
  }

  // --- observation ---

  getState = (): BackendState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private update(patch: Partial<BackendState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  // Every status the controller sets goes to the tray's start/stop item. A
  // recorded sign-in failure holds the status at "error" until a retry.
  private setStatus(status: BackendStatus, error: string | null = null, patch: Partial<BackendState> = {}): void {
    if (this.state.signInFailure !== null) return;
    const previous = this.state.status;
    this.update({ ...patch, status, error, ...(status === "running" ? { hasRun: true } : {}) });
    if (status !== previous && status !== "checking") this.sendTrayStatus(status);
  }

  private sendTrayStatus(status: BackendStatus): void {
    const shell = this.deps.shell;
    if (!shell) return;
    shell.invoke("set_tray_server_status", { status }).catch(() => {
      // The tray only follows; its failure changes nothing here.
    });
  }

  // --- start-up ---

  async start(): Promise<void> {
    const shell = this.deps.shell;
    if (!shell) {
      this.update({ status: "running" });
      return;
    }
    this.unlistenSignIn = this.deps.signIn.onFailure((text) => this.applySignInFailure(text));
    try {
      const unlisten = await listenAll(shell, (event) => this.onEvent(event), SHELL_EVENTS);
      if (this.disposed) {
        unlisten();
        return;
      }
      this.unlisten = unlisten;
    } catch (error) {
      this.setStatus("error", errorText(error));
      return;
    }
    const earlier = this.deps.signIn.failure();
    if (earlier !== null) {
      this.applySignInFailure(earlier);
      return;
    }
    await this.preflight(false);
  }

  dispose(): void {
    this.disposed = true;
    this.unlisten?.();
    this.unlistenSignIn?.();
    this.stopHealthWatch();
    this.cancelBusyWait();
    this.starting = false;
    this.wakePortWait?.();
  }

  applySignInFailure(text: string): void {
    const previous = this.state.status;
    this.update({ status: "error", error: text, signInFailure: text });
    if (previous !== "error") this.sendTrayStatus("error");
  }

  // --- preflight ---

  async preflight(startedByUser: boolean): Promise<void> {
    const shell = this.deps.shell;
    if (!shell) return;
    if (this.deps.session.get(KEYS.userStopped) === "1") {
      this.setStatus("stopped");
      return;
    }
    if (this.preflightInFlight) return;
    this.preflightInFlight = true;
    let reply: PreflightReply | null;
    try {
      reply = await shell.invoke<PreflightReply | null>("desktop_preflight");
    } catch (error) {
      this.setStatus("error", errorText(error));
      return;
    } finally {
      this.preflightInFlight = false;
    }
    if (this.disposed) return;
    this.onPreflight(reply ?? {}, startedByUser);
  }

  private onPreflight(reply: PreflightReply, startedByUser: boolean): void {
    const { disposition, port } = reply;
    const reason = reply.reason ?? null;
    const base = reasonBase(reason);
    const waiting =
      (disposition === "owned_stale" || disposition === "managed_stale") &&
      (base === "managed_environment_busy" || base === "managed_environment_updating");
    if (!waiting) this.busyCount = 0;

    switch (disposition) {
      case "attached_ready":
        if (port === null || port === undefined) {
          this.setStatus("error", TEXT.attachedWithoutPort);
          return;
        }
        this.deps.api.setPort(port);
        this.update({ external: true, messageKey: "desktopStartup.nearlyDone" });
        this.setStatus("running");
        this.startHealthWatch(port);
        return;
      case "owned_ready":
        if (port === null || port === undefined) {
          this.setStatus("error", TEXT.ownedWithoutPort);
          return;
        }
        this.deps.api.setPort(port);
        this.stopHealthWatch();
        this.update({ external: false, messageKey: "desktopStartup.nearlyDone" });
        this.setStatus("running");
        return;
      case "managed_ready":
        this.stopHealthWatch();
        this.update({ external: false });
        this.setStatus("starting");
        void this.managedStart();
        return;
      case "owned_stale":
      case "managed_stale":
        this.stopHealthWatch();
        this.update({ external: false });
        if (waiting) {
          this.waitForManagedEnvironment(base === "managed_environment_busy");
        } else if (reply.can_auto_repair === true) {
          if (!startedByUser && isLlamaRuntimeReason(reason) && this.repairedRecently(reason)) {
            this.setStatus("error", llamaMissingAgainMessage());
          } else {
            void this.repair({ forceInstaller: false, reason });
          }
        } else {
          this.setStatus("error", staleMessage(disposition, reason));
        }
        return;
      case "external_conflict":
        this.stopHealthWatch();
        this.update({ external: false });
        this.setStatus("error", conflictMessage(reason, port));
        return;
      case "not_installed":
        this.setStatus("not-installed");
        return;
      default:
        this.setStatus("error", TEXT.unknownPreflight);
    }
  }

  // Another install or update holds the managed environment: look again in
  // a while. An update in progress is waited for without a limit.
  private waitForManagedEnvironment(busy: boolean): void {
    if (busy) {
      this.busyCount += 1;
      if (this.busyCount > this.settings.busyLimit) {
        this.busyCount = 0;
        this.setStatus("error", TEXT.busyTooLong);
        return;
      }
    } else {
      this.busyCount = 0;
    }
    this.update({ messageKey: "desktopStartup.finishingUpdate" });
    this.setStatus("starting");
    this.cancelBusyWait();
    this.busyTimer = setTimeout(() => {
      this.busyTimer = null;
      void this.preflight(false);
    }, this.settings.busyRecheckMs);
  }

  private cancelBusyWait(): void {
    if (this.busyTimer !== null) clearTimeout(this.busyTimer);
    this.busyTimer = null;
  }

  private repairedRecently(reason: string | null): boolean {
    const text = this.deps.local.get(KEYS.llamaRepair);
    if (!text) return false;
    try {
      const record = JSON.parse(text) as { reason?: unknown; repairedAt?: unknown };
      if (typeof record.reason !== "string" || typeof record.repairedAt !== "number") return false;
      if (reasonBase(record.reason) !== reasonBase(reason)) return false;
      const age = this.now() - record.repairedAt;
      return age >= 0 && age < this.settings.recentRepairMs;
    } catch {
      return false;
    }
  }

  // --- managed start ---

  async managedStart(): Promise<void> {
    const shell = this.deps.shell;
    if (!shell) return;
    this.deps.session.remove(KEYS.userStopped);
    if (this.starting) return;
    this.starting = true;
    const generation = ++this.startGeneration;
    this.pendingPort = null;
    this.timeoutReported = false;
    this.update({ messageKey: "desktopStartup.starting" });
    try {
      await shell.invoke("start_managed_server", { port: MANAGED_PORT });
    } catch (error) {
      if (generation !== this.startGeneration || !this.starting) return;
      this.starting = false;
      const text = errorText(error);
      this.setStatus("error", text.includes("already running") ? TEXT.alreadyRunning : text);
      return;
    }
    // The port comes with "server-port"; the shell's start watchdog ends a
    // start that never reports one.
    while (this.starting && generation === this.startGeneration) {
      if (this.pendingPort !== null) {
        this.deps.api.setPort(this.pendingPort);
        this.starting = false;
        this.setStatus("running");
        return;
      }
      await this.portWait();
    }
  }

  private portWait(): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(done, this.settings.portPollMs);
      const self = this;
      function done() {
        clearTimeout(timer);
        if (self.wakePortWait === done) self.wakePortWait = null;
        resolve();
      }
      this.wakePortWait = done;
    });
  }

  // --- health of a backend the shell does not own ---

  private startHealthWatch(port: number): void {
    this.stopHealthWatch();
    const shell = this.deps.shell;
    if (!shell) return;
    let failures = 0;
    const timer = setInterval(async () => {
      let healthy = false;
      try {
        healthy = (await shell.invoke<boolean>("check_health", { port })) === true;
      } catch {
        healthy = false;
      }
      if (this.healthTimer !== timer) return;
      failures = healthy ? 0 : failures + 1;
      if (failures >= this.settings.healthFailureLimit) {
        this.stopHealthWatch();
        this.update({ external: false });
        this.setStatus("error", TEXT.externalGone);
      }
    }, this.settings.healthIntervalMs);
    this.healthTimer = timer;
  }

  private stopHealthWatch(): void {
    if (this.healthTimer !== null) clearInterval(this.healthTimer);
    this.healthTimer = null;
  }

  // --- stop ---

  // Stops the backend for the tray's item. A backend the shell does not own
  // keeps running: the page only lets go of it.
  async stop(): Promise<void> {
    if (this.stopping) return;
    this.stopping = true;
    try {
      this.stopHealthWatch();
      if (this.state.external) {
        this.starting = false;
        this.update({ external: false });
        this.deps.session.set(KEYS.userStopped, "1");
        this.setStatus("stopped");
        return;
      }
      this.deps.session.set(KEYS.userStopped, "1");
      try {
        await this.deps.shell?.invoke("stop_server");
      } catch (error) {
        this.deps.session.remove(KEYS.userStopped);
        throw error;
      }
      this.starting = false;
      this.setStatus("stopped");
    } finally {
      this.stopping = false;
    }
  }

  // --- install ---

  // The install prompt's get-started button. Answers whether the long-path
  // step must be shown first.
  async getStarted(chatOnly?: boolean): Promise<"long-paths" | "installing"> {
    if (chatOnly !== undefined) this.chatOnly = chatOnly;
    let longPaths: unknown = null;
    try {
      longPaths = await this.deps.shell?.invoke("windows_long_paths_status");
    } catch {
      longPaths = null;
    }
    if (longPaths === "disabled") return "long-paths";
    void this.install();
    return "installing";
  }

  async continueLongPaths(): Promise<void> {
    let answer: unknown;
    try {
      answer = await this.deps.shell?.invoke("enable_windows_long_paths");
    } catch {
      answer = "failed";
    }
    await this.install({ skipLongPaths: answer === "declined" });
  }

  async skipLongPaths(): Promise<void> {
    await this.install({ skipLongPaths: true });
  }

  async install(options: { skipLongPaths?: boolean; chatOnly?: boolean } = {}): Promise<void> {
    const shell = this.deps.shell;
    if (!shell) return;
    if (options.chatOnly !== undefined) this.chatOnly = options.chatOnly;
    this.stepTexts = new Set();
    this.update({ ...NO_PROGRESS, elevationFlow: null, lines: [], diskFull: false });
    this.setStatus("installing");
    try {
      await shell.invoke("start_install", { skipLongPaths: options.skipLongPaths === true, chatOnly: this.chatOnly });
    } catch (error) {
      const text = errorText(error);
      // Elevation arrives as its own event; a failure event already said it.
      if (text.includes("NEEDS_ELEVATION") || this.state.status === "install-error") return;
      this.setStatus("install-error", text);
      return;
    }
    if (this.state.status !== "installing") return;
    this.setStatus("starting");
    await this.managedStart();
  }

  // --- repair ---

  async repair(options: { forceInstaller?: boolean; reason?: string | null } = {}): Promise<void> {
    const shell = this.deps.shell;
    if (!shell || this.repairInFlight) return;
    this.repairInFlight = true;
    const forceInstaller = options.forceInstaller === true;
    const reason = options.reason ?? null;
    this.lastRepairForced = forceInstaller;
    this.lastRepairReason = reason;
    this.stepTexts = new Set();
    this.starting = false;
    this.pendingPort = null;
    this.stopHealthWatch();
    this.update({ ...NO_PROGRESS, elevationFlow: null, external: false, lines: [] });
    this.setStatus("repairing");
    try {
      await shell.invoke("start_managed_repair", { forceInstaller });
    } catch (error) {
      const text = errorText(error);
      if (!text.includes("NEEDS_ELEVATION"))
        this.setStatus("repair-error", isLlamaRuntimeReason(reason) ? llamaRepairFailedMessage(text) : text);
      return;
    } finally {
      this.repairInFlight = false;
    }
    if (this.state.status !== "repairing") return;
    if (isLlamaRuntimeReason(reason))
      this.deps.local.set(KEYS.llamaRepair, JSON.stringify({ reason, repairedAt: this.now() }));
    this.setStatus("starting");
    await this.managedStart();
  }

  // --- elevation ---

  async approveElevation(): Promise<void> {
    const flow = this.state.elevationFlow;
    try {
      await this.deps.shell?.invoke("install_system_packages", { packages: this.state.elevationPackages });
    } catch (error) {
      this.setStatus(flow === "repair" ? "repair-error" : "install-error", errorText(error));
      return;
    }
    this.update({ ...NO_PROGRESS, elevationFlow: null });
    if (flow === "repair") await this.repair({ forceInstaller: this.lastRepairForced, reason: this.lastRepairReason });
    else await this.install();
  }

  async cancelElevation(): Promise<void> {
    const flow = this.state.elevationFlow;
    try {
      await this.deps.shell?.invoke("cancel_pending_elevation");
    } catch (error) {
      this.log("Could not cancel the pending elevation:", error);
    }
    this.update({ elevationFlow: null, lines: [], elevationPackages: [] });
    if (flow === "repair") this.setStatus("repair-error", TEXT.repairCanceled);
    else this.setStatus("not-installed");
  }

  // --- retry ---

  async retry(): Promise<void> {
    if (this.state.status === "repair-error" && this.lastRepairForced) {
      await this.repair({ forceInstaller: true, reason: this.lastRepairReason });
      return;
    }
    this.deps.signIn.clearFailure();
    this.deps.session.remove(KEYS.userStopped);
    this.starting = false;
    this.startGeneration++;
    this.wakePortWait?.();
    this.pendingPort = null;
    this.timeoutReported = false;
    this.stepTexts = new Set();
    this.stopHealthWatch();
    this.cancelBusyWait();
    this.busyCount = 0;
    this.update({
      signInFailure: null,
      error: null,
      lines: [],
      ...NO_PROGRESS,
      elevationFlow: null,
      elevationPackages: [],
      external: false,
    });
    await this.preflight(true);
  }

  // --- events ---

  private appendLine(line: unknown): void {
    const lines = [...this.state.lines, String(line ?? "")];
    this.update({ lines: lines.length > this.settings.maxLines ? lines.slice(-this.settings.maxLines) : lines });
  }

  private onEvent(event: ShellEvent): void {
    if (this.disposed) return;
    const payload = event.payload;
    switch (event.event) {
      case "server-port":
        this.pendingPort = payload;
        this.timeoutReported = false;
        this.deps.api.setPort(payload);
        this.wakePortWait?.();
        return;
      case "server-log":
        this.appendLine(payload);
        this.followServerLog(String(payload ?? ""));
        return;
      case "server-crashed":
        this.starting = false;
        if (!this.timeoutReported) this.setStatus("error", TEXT.crashed);
        return;
      case "server-start-timeout": {
        this.starting = false;
        this.timeoutReported = true;
        const message = typeof payload === "string" && payload.length > 0 ? payload : TEXT.startTimeout;
        this.setStatus("error", message);
        return;
      }
      case "install-progress":
      case "repair-progress": {
        const line = String(payload ?? "");
        this.appendLine(payload);
        const heartbeat = readHeartbeat(line);
        if (heartbeat) this.update({ heartbeat });
        // A repair has no step events: its step lines arrive whole, marker
        // included, and name the step it shows. The step index counts the
        // install's step events only, as the diagnostics report it.
        if (event.event === "repair-progress" && line.startsWith(STEP_MARKER))
          this.update({ stepText: line.slice(STEP_MARKER.length), heartbeat: null });
        return;
      }
      case "install-progress-detail":
        this.update({ progressDetail: payload === null || payload === undefined ? null : String(payload) });
        return;
      case "install-step": {
        const text = String(payload ?? "");
        if (this.stepTexts.has(text)) return;
        this.stepTexts.add(text);
        this.update({ stepIndex: this.state.stepIndex + 1, progressDetail: null, stepText: text, heartbeat: null });
        return;
      }
      case "install-complete":
        this.update({ stepIndex: 999, heartbeat: null });
        return;
      case "install-failed": {
        const failure = (payload ?? {}) as { message?: unknown; diskFull?: unknown };
        this.setStatus("install-error", String(failure.message ?? ""), { diskFull: failure.diskFull === true });
        return;
      }
      case "install-needs-elevation":
      case "repair-needs-elevation": {
        const packages = Array.isArray(payload) ? payload.map(String) : [];
        const flow: ElevationFlow = event.event === "install-needs-elevation" ? "install" : "repair";
        this.setStatus("needs-elevation", null, { elevationFlow: flow, elevationPackages: packages });
        return;
      }
      case "repair-complete":
        if (this.state.status === "repairing") this.update({ progressDetail: "Repair complete" });
        return;
      case "repair-failed":
        if (this.state.status === "repairing") {
          const text = String(payload ?? "");
          this.setStatus(
            "repair-error",
            isLlamaRuntimeReason(this.lastRepairReason) ? llamaRepairFailedMessage(text) : text,
          );
        }
        return;
      case "tray-toggle-server":
        this.onTrayToggle();
        return;
    }
  }

  private onTrayToggle(): void {
    const status = this.state.status;
    if (status === "running") {
      this.stop().catch((error) => this.log("Could not stop the Zelvo server:", error));
    } else if (status === "stopped" || status === "error") {
      void this.retry();
    }
  }

  // The backend's own start-up lines tell how far it got.
  private followServerLog(raw: string): void {
    const line = raw.trim();
    if (line === "- Starting server...") this.update({ messageKey: "desktopStartup.nearlyDone" });
    else if (line === "- loading PyTorch and Transformers..." && this.state.messageKey === "desktopStartup.starting")
      this.update({ messageKey: "desktopStartup.loadingModels" });
  }

  // --- diagnostics ---

  snapshot(): DiagnosticsSnapshot {
    const s = this.state;
    let flow: DiagnosticsSnapshot["flow"] = "backend";
    if (
      s.status === "repairing" ||
      s.status === "repair-error" ||
      (s.status === "needs-elevation" && s.elevationFlow === "repair")
    )
      flow = "repair";
    else if (["installing", "install-error", "not-installed", "needs-elevation"].includes(s.status)) flow = "install";
    return {
      status: s.status,
      error: s.error,
      currentStepIndex: s.stepIndex,
      progressDetail: s.progressDetail,
      elevationPackages: s.elevationPackages,
      lastUiLogLines: s.lines,
      flow,
    };
  }
}
