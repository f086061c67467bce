import type { ApiBase } from "../apiBase";
import { BACKEND_ROUTES } from "../backend/routes";
import { errorText, type ShellApi } from "../shell";
import { KEYS, type KeyValueStore } from "../storage";
import { OWNER_ACCOUNT } from "./account";

export const DESKTOP_AUTH_FAILED =
  "Desktop authentication failed. Update or repair the managed Zelvo install, then restart Zelvo.";

export type RefreshOutcome = "ok" | "unavailable" | "rejected";
export type LoginMode = "single" | "multi";

export interface AuthSessionDeps {
  shell: ShellApi | null;
  api: ApiBase;
  local: KeyValueStore;
  fetch?: typeof fetch;
  navigate: (path: string, options?: { replace?: boolean }) => void;
  // Makes the page's local data the given account's; may reload the page.
  switchAccount: (account: string) => Promise<void>;
}

interface TokenReply {
  access_token?: unknown;
  refresh_token?: unknown;
  must_change_password?: unknown;
}

interface Run {
  forced: boolean;
  promise: Promise<boolean>;
}

// The page's sign-in state and the automatic desktop sign-in. Tokens live
// in the page's own storage; they are never logged or put into diagnostics.
export class AuthSession {
  private loginRequired = false;
  private failureText: string | null = null;
  private readonly failureListeners = new Set<(text: string) => void>();
  private readonly listeners = new Set<() => void>();
  private runs: Run[] = [];
  private refreshing: Promise<RefreshOutcome> | null = null;
  private version = 0;

  constructor(private readonly deps: AuthSessionDeps) {}

  // --- observation ---

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // Changes whenever anything a page shows about sign-in changes.
  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  // --- stored state ---

  accessToken(): string | null {
    return this.deps.local.get(KEYS.accessToken);
  }

  refreshToken(): string | null {
    return this.deps.local.get(KEYS.refreshToken);
  }

  mustChangePassword(): boolean {
    return this.deps.local.get(KEYS.mustChangePassword) === "1";
  }

  isLoginRequired(): boolean {
    return this.loginRequired;
  }

  loginMode(): LoginMode | null {
    const mode = this.deps.local.get(KEYS.loginMode);
    return mode === "single" || mode === "multi" ? mode : null;
  }

  setLoginRequired(required: boolean, mode?: LoginMode): void {
    this.loginRequired = required;
    if (mode) this.deps.local.set(KEYS.loginMode, mode);
    this.changed();
  }

  storeTokens(access: string, refresh: string | null, mustChangePassword: boolean): void {
    const local = this.deps.local;
    local.set(KEYS.accessToken, access);
    if (refresh !== null) local.set(KEYS.refreshToken, refresh);
    if (mustChangePassword) local.set(KEYS.mustChangePassword, "1");
    else local.remove(KEYS.mustChangePassword);
    if (local.get(KEYS.sessionMark) === null) local.set(KEYS.sessionMark, String(Date.now()));
    this.changed();
  }

  clearTokens(): void {
    const local = this.deps.local;
    local.remove(KEYS.accessToken);
    local.remove(KEYS.refreshToken);
    local.remove(KEYS.mustChangePassword);
    this.changed();
  }

  // --- recorded failure ---

  failure = (): string | null => this.failureText;

  clearFailure = (): void => {
    if (this.failureText === null) return;
    this.failureText = null;
    this.changed();
  };

  onFailure = (fn: (text: string) => void): (() => void) => {
    this.failureListeners.add(fn);
    return () => this.failureListeners.delete(fn);
  };

  private recordFailure(text: string): void {
    this.failureText = text;
    for (const fn of [...this.failureListeners]) fn(text);
    this.changed();
  }

  // --- token refresh ---

  // One refresh at a time; callers in the meantime share its outcome.
  refresh(): Promise<RefreshOutcome> {
    if (!this.refreshing) {
      this.refreshing = this.refreshOnce().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async refreshOnce(): Promise<RefreshOutcome> {
    const token = this.refreshToken();
    if (!token) return "rejected";
    const fetchFn = this.deps.fetch ?? globalThis.fetch.bind(globalThis);
    let response: Response;
    try {
      response = await fetchFn(this.deps.api.url(BACKEND_ROUTES.authRefresh), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: token }),
      });
    } catch {
      return "unavailable";
    }
    if (response.status === 401 || response.status === 403 || response.status === 400) return "rejected";
    if (!response.ok) return "unavailable";
    let body: TokenReply;
    try {
      body = (await response.json()) as TokenReply;
    } catch {
      return "unavailable";
    }
    if (typeof body.access_token !== "string") return "rejected";
    this.storeTokens(
      body.access_token,
      typeof body.refresh_token === "string" ? body.refresh_token : token,
      body.must_change_password === true,
    );
    return "ok";
  }

  private signedIn(): boolean {
    return this.accessToken() !== null && !this.mustChangePassword();
  }

  // --- automatic desktop sign-in ---

  // Signs the page in with the shell's help. One run at a time: a request
  // shares the run in flight, except that a forced request while an
  // unforced run goes on starts its own.
  async desktopSignIn(forced: boolean): Promise<boolean> {
    if (!this.deps.shell) return false;
    const forcedRun = this.runs.find((r) => r.forced);
    const unforcedRun = this.runs.find((r) => !r.forced);
    if (forced && forcedRun) return forcedRun.promise;
    if (!forced && forcedRun) {
      const succeeded = await forcedRun.promise;
      return succeeded && (!this.loginRequired || this.accessToken() !== null);
    }
    if (!forced && unforcedRun) return unforcedRun.promise;

    const run: Run = { forced, promise: this.signInOnce(forced) };
    this.runs.push(run);
    try {
      return await run.promise;
    } finally {
      this.runs = this.runs.filter((r) => r !== run);
    }
  }

  private async signInOnce(forced: boolean): Promise<boolean> {
    const shell = this.deps.shell!;
    if (!forced) {
      if (this.signedIn()) return true;
      if (this.refreshToken() !== null && (await this.refresh()) === "ok" && this.signedIn()) return true;
    }

    let reply: Record<string, unknown> | null;
    try {
      reply = await shell.invoke<Record<string, unknown> | null>("desktop_auth");
    } catch (error) {
      const text = errorText(error);
      // The backend is still coming up: the caller asks again shortly.
      if (text.includes("Backend is not ready")) return false;
      this.recordFailure(text || DESKTOP_AUTH_FAILED);
      return false;
    }

    if (reply?.signed_out === true) {
      this.setLoginRequired(true);
      this.clearTokens();
      this.deps.navigate("/login", { replace: true });
      return forced;
    }
    if (reply?.login_required === true) {
      this.setLoginRequired(true, reply.login_mode === "multi" ? "multi" : undefined);
      if (this.refreshToken() !== null) {
        const outcome = await this.refresh();
        if (outcome === "ok" && this.accessToken() !== null) {
          if (this.mustChangePassword()) this.deps.navigate("/change-password");
          return true;
        }
        if (outcome === "unavailable") return forced;
      }
      this.clearTokens();
      this.deps.navigate("/login", { replace: true });
      return forced;
    }
    if (typeof reply?.access_token === "string" && typeof reply.refresh_token === "string") {
      this.loginRequired = false;
      await this.deps.switchAccount(OWNER_ACCOUNT);
      this.deps.local.set(KEYS.loginMode, "single");
      this.storeTokens(reply.access_token, reply.refresh_token, false);
      return true;
    }
    this.recordFailure(DESKTOP_AUTH_FAILED);
    return false;
  }

  // --- password sign-in and log-out around the desktop sign-in ---

  // After a password sign-in: the shell forgets that the user signed out.
  async afterPasswordSignIn(): Promise<void> {
    try {
      await this.deps.shell?.invoke("desktop_clear_signed_out");
    } catch {
      // The marker only matters for the next automatic sign-in.
    }
  }

  // The login page's continue-as-desktop-owner action.
  async continueAsDesktopOwner(): Promise<boolean> {
    try {
      await this.deps.shell?.invoke("desktop_clear_signed_out");
    } catch {
      // The forced sign-in below answers for itself.
    }
    await this.desktopSignIn(true);
    return !this.loginRequired && this.accessToken() !== null;
  }

  // Inside the shell the sign-out is recorded with the shell first, so the
  // next start does not sign the user in again; if that fails the log-out
  // does not happen.
  async logOut(backendLogOut: () => Promise<void>): Promise<void> {
    if (this.deps.shell) await this.deps.shell.invoke("desktop_mark_signed_out");
    try {
      await backendLogOut();
    } finally {
      this.clearTokens();
      this.setLoginRequired(true);
    }
  }
}
