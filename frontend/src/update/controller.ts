import { errorText, type ShellApi, type ShellEvent, type Unlisten } from "../shell";
import { t } from "../i18n";
import { sleep as realSleep } from "../timing";
import { DEFAULT_POLICY, releasePageUrl, sameVersion, type UpdatePolicy } from "./version";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "updating-backend"
  | "downloading"
  | "installing"
  | "error";
export type UpdatePhase = "backend" | "shell_download" | "shell_install" | "recovered_after_shell_failure";

export interface UpdateInfo {
  version: string;
  currentVersion: string | null;
  pypiVersion: string | null;
  body: string | null;
  date: string | null;
}

export interface UpdateFailure {
  error: string;
  phase: UpdatePhase;
  progress: number;
  logs: string[];
}

export interface UpdateState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  policy: UpdatePolicy & { resolved: boolean };
  phase: UpdatePhase | null;
  progress: number;
  lines: string[];
  error: string | null;
  checkError: string | null;
  hasChecked: boolean;
  dismissed: boolean;
  lastFailure: UpdateFailure | null;
}

export const UPDATE_TEXT = {
  notChecked: "No desktop update has been checked.",
  notDownloaded: "Desktop update {0} was not downloaded.",
  rearmFailed: "Crash cleanup could not be re-armed. Restart Zelvo before continuing.",
  openFailed: "Could not open release page",
  appUpdateFailed: "App update failed",
  backendUpdated: "Backend was updated. Copy diagnostics from the update banner if you need support.",
} as const;

export interface UpdateSettings {
  firstCheckMs: number;
  checkIntervalMs: number;
  downloadWaitMs: number;
  downloadPollMs: number;
  maxLines: number;
}

export const UPDATE_SETTINGS: UpdateSettings = {
  firstCheckMs: 5_000,
  checkIntervalMs: 3_600_000,
  downloadWaitMs: 600_000,
  downloadPollMs: 500,
  maxLines: 500,
};

export const RESTART_PORT = 8888;

export interface UpdateControllerDeps {
  shell: ShellApi;
  toast: (title: string, body?: string) => void;
  // Whether the backend in use is one the shell does not own.
  externalBackend: () => boolean;
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
  log?: (message: string, error?: unknown) => void;
  settings?: Partial<UpdateSettings>;
}

interface BundleStatus {
  version?: unknown;
  downloaded?: unknown;
  downloading?: unknown;
}

class PhaseFailure extends Error {}

function readInfo(reply: Record<string, unknown>, manual: boolean): UpdateInfo {
  const text = (v: unknown) => (typeof v === "string" && v.length > 0 ? v : null);
  let pypi: string | null;
  if (manual) pypi = text(reply.pypiVersion);
  else {
    const raw = reply.rawJson as Record<string, unknown> | null | undefined;
    pypi = raw && typeof raw === "object" ? text(raw.pypi_version) : null;
  }
  return {
    version: String(reply.version ?? ""),
    currentVersion: text(reply.currentVersion),
    pypiVersion: pypi,
    body: text(reply.body),
    date: text(reply.date),
  };
}

// Checks for and installs updates of the shell together with the backend:
// the backend is updated first, then the shell's bundle is downloaded and
// installed, and the shell restarts. A shell update that fails after the
// backend was updated starts the backend again, so the user keeps working.
export class UpdateController {
  private state: UpdateState = {
    status: "idle",
    info: null,
    policy: { ...DEFAULT_POLICY, resolved: false },
    phase: null,
    progress: 0,
    lines: [],
    error: null,
    checkError: null,
    hasChecked: false,
    dismissed: false,
    lastFailure: null,
  };
  private readonly listeners = new Set<() => void>();
  private readonly settings: UpdateSettings;
  private readonly now: () => number;
  private readonly pause: (ms: number) => Promise<void>;
  private readonly log: (message: string, error?: unknown) => void;

  private checking = false;
  private installing = false;
  private lastCheckAt: number | null = null;
  private checkedInApp = false;
  // Asked once; kept, and changed only by our own re-arm calls.
  private cleanupArmed: boolean | null = null;
  private stepListeners: Unlisten[] = [];

  constructor(private readonly deps: UpdateControllerDeps) {
    this.settings = { ...UPDATE_SETTINGS, ...deps.settings };
    this.now = deps.now ?? Date.now;
    this.pause = deps.sleep ?? realSleep;
    this.log = deps.log ?? ((message, error) => console.warn(message, error));
  }

  getState = (): UpdateState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private update(patch: Partial<UpdateState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of [...this.listeners]) fn();
  }

  private invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    return this.deps.shell.invoke<T>(command, args);
  }

  private async listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten> {
    const unlisten = await Promise.resolve(this.deps.shell.listen(event, handler));
    this.stepListeners.push(unlisten);
    return unlisten;
  }

  private dropListeners(): void {
    for (const unlisten of this.stepListeners.splice(0)) unlisten();
  }

  // --- schedule ---

  // The first check shortly after the application shows, then hourly, and
  // when the user comes back to a window that has not checked for an hour.
  startSchedule(win: Pick<Window, "addEventListener" | "removeEventListener"> & { document: Document }): () => void {
    const first = setTimeout(() => {
      if (this.lastCheckAt === null) void this.check({ scheduled: true });
    }, this.settings.firstCheckMs);
    const hourly = setInterval(() => void this.check({ scheduled: true }), this.settings.checkIntervalMs);
    const onReturn = () => {
      if (win.document.visibilityState === "hidden") return;
      const last = this.lastCheckAt;
      const now = this.now();
      if (last === null || now - last >= this.settings.checkIntervalMs || now < last)
        void this.check({ scheduled: true });
    };
    win.addEventListener("focus", onReturn);
    win.document.addEventListener("visibilitychange", onReturn);
    return () => {
      clearTimeout(first);
      clearInterval(hourly);
      win.removeEventListener("focus", onReturn);
      win.document.removeEventListener("visibilitychange", onReturn);
    };
  }

  // --- check ---

  private async readPolicy(): Promise<UpdatePolicy & { resolved: boolean }> {
    try {
      const reply = await this.invoke<Partial<UpdatePolicy> | null>("desktop_update_policy");
      const policy = {
        mode: reply?.mode === "manual_linux_package" ? "manual_linux_package" : "in_app",
        releasePageBaseUrl:
          typeof reply?.releasePageBaseUrl === "string" ? reply.releasePageBaseUrl : DEFAULT_POLICY.releasePageBaseUrl,
        releaseTagPrefix:
          typeof reply?.releaseTagPrefix === "string" ? reply.releaseTagPrefix : DEFAULT_POLICY.releaseTagPrefix,
        resolved: true,
      } as const;
      this.update({ policy });
      return policy;
    } catch (error) {
      this.log("Could not read the desktop update policy:", error);
      const policy = { ...DEFAULT_POLICY, mode: "manual_linux_package" as const, resolved: false };
      this.update({ policy });
      return policy;
    }
  }

  private found(info: UpdateInfo): void {
    const known = this.state.info;
    // A check that got an answer is no failed check.
    const patch: Partial<UpdateState> = { info, status: "available", checkError: null };
    if (!known || !sameVersion(known.version, info.version)) {
      patch.lastFailure = null;
      patch.error = null;
      patch.dismissed = false;
    }
    this.update(patch);
  }

  async check(options: { scheduled?: boolean } = {}): Promise<void> {
    if (options.scheduled && this.state.status === "error") return;
    if (this.checking || this.installing) return;
    this.checking = true;
    this.lastCheckAt = this.now();
    this.update({ status: "checking" });
    try {
      const policy = await this.readPolicy();
      if (policy.mode === "manual_linux_package") {
        const manual = await this.invoke<Record<string, unknown> | null>("check_desktop_manual_update");
        if (manual) {
          this.checkedInApp = false;
          this.found(readInfo(manual, true));
          return;
        }
        // A policy that could not be read does not rule the in-app feed out.
        if (policy.resolved) {
          this.update({ status: "idle", checkError: null });
          return;
        }
      }
      const reply = await this.invoke<Record<string, unknown> | null>("check_desktop_update");
      if (reply) {
        this.checkedInApp = true;
        this.found(readInfo(reply, false));
      } else {
        this.update({ status: "idle", checkError: null });
      }
    } catch (error) {
      this.log("Update check failed:", error);
      this.update({ checkError: errorText(error), status: this.state.info ? "available" : "idle" });
    } finally {
      this.checking = false;
      this.update({ hasChecked: true });
    }
  }

  // --- crash clean-up ---

  private async rearmCleanup(): Promise<boolean> {
    try {
      await this.invoke("resume_desktop_update_cleanup");
      this.cleanupArmed = true;
      return true;
    } catch (error) {
      this.log("Could not re-arm crash cleanup after a failed update:", error);
      this.cleanupArmed = false;
      return false;
    }
  }

  private async cleanupReady(): Promise<boolean> {
    if (this.cleanupArmed === null) {
      try {
        this.cleanupArmed = (await this.invoke<boolean>("desktop_update_cleanup_armed")) === true;
      } catch {
        this.cleanupArmed = false;
      }
    }
    return this.cleanupArmed || this.rearmCleanup();
  }

  // --- install ---

  async install(): Promise<void> {
    if (this.installing || this.checking) return;
    this.installing = true;
    try {
      await this.installOnce();
    } finally {
      this.dropListeners();
      this.installing = false;
    }
  }

  private async installOnce(): Promise<void> {
    if (!(await this.cleanupReady())) {
      this.update({ status: "error", error: t(UPDATE_TEXT.rearmFailed) });
      return;
    }
    const policy = await this.readPolicy();
    const info = this.state.info;
    if (policy.mode === "manual_linux_package") {
      if (!info) return;
      const page = releasePageUrl(policy, info.version);
      try {
        if ("error" in page) throw page.error;
        await this.invoke("plugin:opener|open_url", { url: page.url });
        this.update({ dismissed: true });
      } catch (error) {
        this.deps.toast(t(UPDATE_TEXT.openFailed), errorText(error));
      }
      return;
    }
    if (!info || !this.checkedInApp) {
      this.update({ status: "error", error: t(UPDATE_TEXT.notChecked) });
      return;
    }
    try {
      if ((await this.invoke<boolean>("confirm_backend_update")) !== true) return;
    } catch (error) {
      this.update({ status: "error", error: errorText(error) });
      return;
    }

    this.update({
      phase: "backend",
      status: "updating-backend",
      lines: [],
      progress: 0,
      error: null,
      checkError: null,
      lastFailure: null,
      dismissed: false,
    });
    const backend = await this.runBackendPhase();
    if (backend !== null) {
      this.log("Update failed:", backend);
      this.update({
        status: "error",
        error: backend,
        lastFailure: { error: backend, phase: "backend", progress: this.state.progress, logs: this.state.lines },
      });
      return;
    }

    try {
      await this.runDownloadPhase(info.version);
      await this.runInstallPhase();
      await this.relaunch();
    } catch (error) {
      await this.afterShellFailure(errorText(error instanceof PhaseFailure ? error.message : error));
    }
  }

  private appendLine(line: unknown): void {
    const lines = [...this.state.lines, String(line ?? "")];
    this.update({ lines: lines.length > this.settings.maxLines ? lines.slice(-this.settings.maxLines) : lines });
  }

  // The backend's own update; null when it completed, else its error.
  private async runBackendPhase(): Promise<string | null> {
    let settle!: (error: string | null) => void;
    const outcome = new Promise<string | null>((resolve) => (settle = resolve));
    const unlisteners = [
      await this.listen("update-progress", (e) => this.appendLine(e.payload)),
      await this.listen("update-complete", () => settle(null)),
      await this.listen("update-failed", (e) => settle(String(e.payload ?? ""))),
    ];
    this.invoke("start_backend_update").catch((error) => settle(errorText(error)));
    const result = await outcome;
    for (const unlisten of unlisteners) unlisten();
    return result;
  }

  private async bundleStatus(): Promise<BundleStatus> {
    return (await this.invoke<BundleStatus | null>("desktop_update_bundle_status")) ?? {};
  }

  private async runDownloadPhase(version: string): Promise<void> {
    this.update({ phase: "shell_download", status: "downloading", progress: 0 });
    await this.listen("desktop-update-download", (e) => {
      const event = (e.payload ?? {}) as { version?: unknown; downloaded?: unknown; total?: unknown };
      if (!sameVersion(event.version, version)) return;
      const total = Number(event.total);
      const downloaded = Number(event.downloaded);
      const progress =
        total > 0 && Number.isFinite(downloaded) ? Math.min(100, Math.round((downloaded / total) * 100)) : 0;
      this.update({ progress });
    });
    const ready = (s: BundleStatus) => s.downloaded === true && sameVersion(s.version, version);

    // A download already under way (an earlier attempt, or the shell's own)
    // is waited for, within a bound; one that never ends is started afresh.
    let status = await this.bundleStatus();
    const deadline = this.now() + this.settings.downloadWaitMs;
    while (status.downloading === true && !ready(status) && this.now() < deadline) {
      await this.pause(this.settings.downloadPollMs);
      status = await this.bundleStatus();
    }
    if (ready(status)) {
      this.update({ progress: 100 });
      return;
    }
    await this.invoke("download_desktop_update");
    if (!ready(await this.bundleStatus())) throw new PhaseFailure(t(UPDATE_TEXT.notDownloaded, version));
    this.update({ progress: 100 });
  }

  private async setShellUpdateActivity(active: boolean): Promise<void> {
    try {
      await this.invoke("set_renderer_activity", { kind: "shell_update", active });
    } catch {
      // Only the quit confirmation reads it.
    }
  }

  private async runInstallPhase(): Promise<void> {
    this.update({ phase: "shell_install", status: "installing" });
    await this.setShellUpdateActivity(true);
    try {
      await this.invoke("install_desktop_update");
    } catch (error) {
      await this.rearmCleanup();
      throw error;
    } finally {
      await this.setShellUpdateActivity(false);
    }
  }

  private async relaunch(): Promise<void> {
    try {
      await this.invoke("mark_in_app_relaunch");
      await this.invoke("plugin:process|restart");
    } catch (error) {
      try {
        await this.invoke("clear_in_app_relaunch");
      } catch {
        // The marker only shortens the next start's checks.
      }
      await this.rearmCleanup();
      throw error;
    }
  }

  // The backend was updated and stopped; the shell was not. Start the
  // backend again so the user can keep working on the old shell.
  private async afterShellFailure(error: string): Promise<void> {
    this.log("Update failed:", error);
    const failure: UpdateFailure = {
      error,
      phase: this.state.phase ?? "shell_download",
      progress: this.state.progress,
      logs: this.state.lines,
    };
    if (!(await this.cleanupReady())) {
      this.update({ status: "error", error: t(UPDATE_TEXT.rearmFailed), lastFailure: failure });
      return;
    }
    try {
      await this.invoke("start_server", { port: RESTART_PORT });
    } catch (startError) {
      this.log("Could not start the backend after a failed update:", startError);
      this.update({ status: "error", error, lastFailure: failure });
      return;
    }
    this.update({ status: "idle", lastFailure: { ...failure, phase: "recovered_after_shell_failure" } });
    this.deps.toast(t(UPDATE_TEXT.appUpdateFailed), t(UPDATE_TEXT.backendUpdated));
  }

  retry(): Promise<void> {
    return this.install();
  }

  // After a failure: leave the update for now and bring the backend back.
  async skipAndRestart(): Promise<void> {
    if (!(await this.cleanupReady())) {
      this.update({ status: "error", error: t(UPDATE_TEXT.rearmFailed) });
      return;
    }
    try {
      await this.invoke("start_server", { port: RESTART_PORT });
    } catch (error) {
      this.update({ status: "error", error: errorText(error) });
      return;
    }
    const s = this.state;
    const lastFailure =
      s.error !== null
        ? { error: s.error, phase: s.phase ?? "backend", progress: s.progress, logs: s.lines }
        : s.lastFailure;
    this.update({ status: "idle", lines: [], error: null, lastFailure });
  }

  dismiss(): void {
    this.update({ dismissed: true });
  }

  // The install action is offered only where it can work: the in-app
  // update replaces the managed backend too, and a manual one needs a page.
  canInstall(): boolean {
    const s = this.state;
    if (!s.info) return false;
    if (s.policy.mode === "manual_linux_package") return "url" in releasePageUrl(s.policy, s.info.version);
    return !this.deps.externalBackend();
  }

  diagnosticsSnapshot() {
    const s = this.state;
    const f = s.lastFailure;
    return {
      status: f ? "error" : s.status,
      error: f ? f.error : s.error,
      lastUiLogLines: f ? f.logs : s.lines,
      flow: "update",
      updatePhase: f ? f.phase : s.phase,
      updateProgress: f ? f.progress : s.progress,
    };
  }
}
