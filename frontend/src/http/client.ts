import type { ApiBase } from "../apiBase";
import type { AuthSession } from "../auth/session";
import type { ShellApi } from "../shell";
import { sleep as realSleep } from "../timing";

export const BACKEND_SLOW =
  "Zelvo is running but did not answer in time. It may still be starting up. Please try again in a moment.";
export const BACKEND_GONE = "Zelvo isn't running -- please relaunch it.";

// Waits before each transport retry. Requests that change state on the
// server get fewer tries: repeating them is not always harmless.
export const RETRY_WAITS_IDEMPOTENT = [250, 750, 1_500, 3_000, 5_000] as const;
export const RETRY_WAITS_OTHER = [250, 750, 1_500] as const;
const IDEMPOTENT = new Set(["GET", "HEAD", "OPTIONS", "PUT", "DELETE"]);

export interface ApiRequestInit extends RequestInit {
  // false: a transport failure is final at once.
  retry?: boolean;
}

// The request never reached the backend (or no answer came back).
export class BackendUnreachableError extends Error {
  constructor(
    message: string,
    readonly cause?: unknown,
  ) {
    super(message);
    this.name = "BackendUnreachableError";
  }
}

export interface ApiClientDeps {
  api: ApiBase;
  auth: Pick<AuthSession, "accessToken" | "mustChangePassword" | "refresh" | "clearTokens" | "desktopSignIn">;
  shell: ShellApi | null;
  fetch?: typeof fetch;
  sleep?: (ms: number) => Promise<void>;
}

function isAbort(error: unknown): boolean {
  return error instanceof DOMException && error.name === "AbortError";
}

// Every request to the backend: the bearer token, transport retries with a
// probe of whether the backend is gone, a final text that says whether it
// is running, and recovery of an expired sign-in.
export class ApiClient {
  private readonly probes = new Map<string, Promise<boolean>>();

  constructor(private readonly deps: ApiClientDeps) {}

  private get fetchFn(): typeof fetch {
    return this.deps.fetch ?? globalThis.fetch.bind(globalThis);
  }

  async request(path: string, init: ApiRequestInit = {}): Promise<Response> {
    const url = this.deps.api.url(path);
    const first = await this.send(url, init);
    return this.recover(url, init, first);
  }

  async json<T>(path: string, init: ApiRequestInit = {}): Promise<T> {
    const response = await this.request(path, init);
    if (!response.ok) throw new Error(await responseError(response));
    return (await response.json()) as T;
  }

  private withToken(init: RequestInit): RequestInit {
    const headers = new Headers(init.headers);
    const token = this.deps.auth.accessToken();
    if (token !== null && !headers.has("Authorization")) headers.set("Authorization", `Bearer ${token}`);
    return { ...init, headers };
  }

  private async send(url: string, init: ApiRequestInit): Promise<Response> {
    const { retry, ...request } = init;
    const method = (request.method ?? "GET").toUpperCase();
    const waits = IDEMPOTENT.has(method) ? RETRY_WAITS_IDEMPOTENT : RETRY_WAITS_OTHER;
    const inside = this.deps.shell !== null;
    const pause = this.deps.sleep ?? realSleep;
    for (let attempt = 0; ; attempt++) {
      try {
        return await this.fetchFn(url, this.withToken(request));
      } catch (error) {
        if (!inside || isAbort(error)) throw error;
        const last = retry === false || attempt >= waits.length;
        if (last || (attempt === 0 && (await this.backendGone()))) throw await this.unreachable(error);
        await pause(waits[attempt]);
      }
    }
  }

  // Inside the shell a sign-in that expired is renewed once; the request
  // then goes out again with the new token.
  private async recover(url: string, init: ApiRequestInit, response: Response): Promise<Response> {
    if (!this.deps.shell) return response;
    const auth = this.deps.auth;
    let renew = false;
    if (response.status === 403) {
      renew = (await responseDetail(response)) === "Password change required";
    } else if (response.status === 401) {
      if (auth.mustChangePassword()) {
        renew = true;
      } else {
        const outcome = await auth.refresh();
        if (outcome === "ok") return this.send(url, init);
        renew = outcome === "rejected";
      }
    }
    if (!renew) return response;
    auth.clearTokens();
    if (!(await auth.desktopSignIn(false))) return response;
    return this.send(url, init);
  }

  // --- backend probes, one call per port in flight ---

  private probe(command: "check_backend_is_gone" | "check_backend_present", port: number): Promise<boolean> {
    const key = `${command}:${port}`;
    let pending = this.probes.get(key);
    if (!pending) {
      const shell = this.deps.shell!;
      pending = shell
        .invoke<boolean>(command, { port })
        .then((answer) => answer === true)
        .catch(() => false)
        .finally(() => this.probes.delete(key));
      this.probes.set(key, pending);
    }
    return pending;
  }

  // Without a port the backend cannot be judged gone.
  private async backendGone(): Promise<boolean> {
    const port = this.deps.api.port();
    return port === null ? false : this.probe("check_backend_is_gone", port);
  }

  private async unreachable(cause: unknown): Promise<BackendUnreachableError> {
    const port = this.deps.api.port();
    const present = port !== null && (await this.probe("check_backend_present", port));
    return new BackendUnreachableError(present ? BACKEND_SLOW : BACKEND_GONE, cause);
  }
}

export async function responseDetail(response: Response): Promise<string | null> {
  try {
    const body = (await response.clone().json()) as { detail?: unknown };
    return typeof body?.detail === "string" ? body.detail : null;
  } catch {
    return null;
  }
}

// A backend error as the user should read it: its "detail" when it gave one.
export async function responseError(response: Response): Promise<string> {
  const detail = await responseDetail(response);
  return detail ?? `The server answered ${response.status}${response.statusText ? ` ${response.statusText}` : ""}.`;
}
