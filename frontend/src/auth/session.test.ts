import { describe, expect, it, vi } from "vitest";

import { ApiBase } from "../apiBase";
import { KEYS, memoryStore } from "../storage";
import { fakeShell, settle, type Reply } from "../testing";
import { deferred } from "../timing";
import { accountKey, switchAccount } from "./account";
import { AuthSession, DESKTOP_AUTH_FAILED } from "./session";

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

function setup(
  desktopAuth: Reply,
  options: { local?: Record<string, string>; refresh?: () => Response | Promise<Response> } = {},
) {
  const shell = fakeShell({ desktop_auth: desktopAuth, desktop_clear_signed_out: null, desktop_mark_signed_out: null });
  const local = memoryStore(options.local);
  const api = new ApiBase(true);
  api.setPort(8888);
  const fetch = vi.fn(async (url: RequestInfo | URL) => {
    expect(String(url)).toBe("http://127.0.0.1:8888/api/auth/refresh");
    if (!options.refresh) throw new TypeError("Failed to fetch");
    return options.refresh();
  }) as unknown as typeof globalThis.fetch;
  const navigate = vi.fn();
  const switched: string[] = [];
  const auth = new AuthSession({
    shell,
    api,
    local,
    fetch,
    navigate,
    switchAccount: async (account) => void switched.push(account),
  });
  return { shell, local, auth, navigate, switched, fetch };
}

const TOKENS = { access_token: "acc-1", refresh_token: "ref-1" };

describe("desktop sign-in", () => {
  it("stores the owner's tokens", async () => {
    const t = setup(TOKENS);
    await expect(t.auth.desktopSignIn(true)).resolves.toBe(true);
    expect(t.local.get(KEYS.accessToken)).toBe("acc-1");
    expect(t.local.get(KEYS.refreshToken)).toBe("ref-1");
    expect(t.local.get(KEYS.loginMode)).toBe("single");
    expect(t.local.get(KEYS.mustChangePassword)).toBeNull();
    expect(t.switched).toEqual(["zelvo-ai"]);
    expect(t.auth.isLoginRequired()).toBe(false);
  });

  it.each([
    [true, true],
    [false, false],
  ])("a signed-out user goes to the login page (forced %s gives %s)", async (forced, result) => {
    const t = setup({ signed_out: true }, { local: { [KEYS.accessToken]: "old", [KEYS.mustChangePassword]: "1" } });
    await expect(t.auth.desktopSignIn(forced)).resolves.toBe(result);
    expect(t.navigate).toHaveBeenCalledWith("/login", { replace: true });
    expect(t.local.get(KEYS.accessToken)).toBeNull();
    expect(t.auth.isLoginRequired()).toBe(true);
  });

  it("a backend that wants a password keeps a session it can refresh", async () => {
    const t = setup(
      { login_required: true, login_mode: "multi" },
      {
        local: { [KEYS.refreshToken]: "ref-0" },
        refresh: () => json(200, { access_token: "acc-2", must_change_password: true }),
      },
    );
    await expect(t.auth.desktopSignIn(true)).resolves.toBe(true);
    expect(t.local.get(KEYS.accessToken)).toBe("acc-2");
    expect(t.local.get(KEYS.refreshToken)).toBe("ref-0");
    expect(t.navigate).toHaveBeenCalledWith("/change-password");
    expect(t.local.get(KEYS.loginMode)).toBe("multi");
  });

  it.each([
    ["an unreachable refresh", undefined, true, false, null],
    ["a rejected refresh", () => json(401, { detail: "expired" }), true, true, null],
  ])("a password backend with %s", async (_name, refresh, forcedResult, toLogin, token) => {
    const t = setup(
      { login_required: true, login_mode: "multi" },
      { local: { [KEYS.refreshToken]: "ref-0" }, refresh },
    );
    await expect(t.auth.desktopSignIn(true)).resolves.toBe(forcedResult);
    expect(t.navigate.mock.calls.some(([p]) => p === "/login")).toBe(toLogin);
    expect(t.local.get(KEYS.accessToken)).toBe(token);
  });

  it("'Backend is not ready' records nothing; any other rejection is recorded and announced", async () => {
    const t = setup(() => Promise.reject("Backend is not ready yet"));
    const heard: string[] = [];
    t.auth.onFailure((text) => heard.push(text));
    await expect(t.auth.desktopSignIn(true)).resolves.toBe(false);
    expect(t.auth.failure()).toBeNull();

    t.shell.reply("desktop_auth", () => Promise.reject(""));
    await expect(t.auth.desktopSignIn(true)).resolves.toBe(false);
    expect(t.auth.failure()).toBe(DESKTOP_AUTH_FAILED);
    t.shell.reply("desktop_auth", () => Promise.reject("Desktop sign-in answered 500"));
    await t.auth.desktopSignIn(true);
    expect(heard).toEqual([DESKTOP_AUTH_FAILED, "Desktop sign-in answered 500"]);
  });

  it("an unforced sign-in with a usable token asks nobody", async () => {
    const t = setup(TOKENS, { local: { [KEYS.accessToken]: "held" } });
    await expect(t.auth.desktopSignIn(false)).resolves.toBe(true);
    expect(t.shell.calls).toEqual([]);
  });

  it("runs once at a time: requests share the run, a forced one does not join an unforced run", async () => {
    const gate = deferred<unknown>();
    const t = setup(() => gate.promise);
    const a = t.auth.desktopSignIn(false);
    const b = t.auth.desktopSignIn(false);
    const c = t.auth.desktopSignIn(true);
    const d = t.auth.desktopSignIn(true);
    await settle();
    expect(t.shell.calls).toEqual(["desktop_auth", "desktop_auth"]);
    const e = t.auth.desktopSignIn(false);
    gate.resolve({ login_required: true, login_mode: "multi" });
    // No refresh token: the forced runs succeed, the unforced ones do not,
    // and one joining a forced run gets false because login is required
    // without a token.
    await expect(Promise.all([a, b, c, d, e])).resolves.toEqual([false, false, true, true, false]);
  });
});

describe("log-out and password sign-in", () => {
  it("a log-out records the sign-out with the shell first and stops when that fails", async () => {
    const t = setup(TOKENS, { local: { [KEYS.accessToken]: "acc" } });
    const backendLogOut = vi.fn(async () => undefined);
    t.shell.reply("desktop_mark_signed_out", () => Promise.reject("read-only home"));
    await expect(t.auth.logOut(backendLogOut)).rejects.toBe("read-only home");
    expect(backendLogOut).not.toHaveBeenCalled();
    expect(t.local.get(KEYS.accessToken)).toBe("acc");

    t.shell.reply("desktop_mark_signed_out", null);
    await t.auth.logOut(backendLogOut);
    expect(t.shell.calls.filter((c) => c === "desktop_mark_signed_out")).toHaveLength(2);
    expect(backendLogOut).toHaveBeenCalledOnce();
    expect(t.local.get(KEYS.accessToken)).toBeNull();
  });

  it("continuing as the desktop owner clears the sign-out, then signs in", async () => {
    const t = setup(TOKENS);
    await expect(t.auth.continueAsDesktopOwner()).resolves.toBe(true);
    expect(t.shell.calls).toEqual(["desktop_clear_signed_out", "desktop_auth"]);
  });
});

describe("account switch", () => {
  it("clears the previous account's data but keeps shared keys, then reloads", async () => {
    const local = memoryStore({
      [KEYS.account]: "alice",
      "zelvo_chat_threads:alice": "[]",
      "chat-draft:alice": "hi",
      [accountKey(KEYS.chatThreads, "zelvo-ai")]: "owner threads",
      [KEYS.theme]: "dark",
      other: "kept",
    });
    const session = memoryStore({ [KEYS.userStopped]: "1", scratch: "x" });
    const reloads: string[] = [];
    const changed = await switchAccount(
      { local, session, shell: null, reloadAt: (p) => reloads.push(p) },
      "zelvo-ai",
      "/chat",
    );
    expect(changed).toBe(true);
    expect(local.get("zelvo_chat_threads:alice")).toBeNull();
    expect(local.get("chat-draft:alice")).toBeNull();
    expect(local.get(KEYS.chatThreads)).toBe("owner threads");
    expect(local.get(KEYS.theme)).toBe("dark");
    expect(local.get("other")).toBe("kept");
    expect(local.get(KEYS.account)).toBe("zelvo-ai");
    expect(local.get(KEYS.accountFence)).toBeNull();
    expect(session.keys()).toEqual([KEYS.userStopped]);
    expect(reloads).toEqual(["/chat"]);

    await expect(
      switchAccount({ local, session, shell: null, reloadAt: (p) => reloads.push(p) }, "zelvo-ai", "/chat"),
    ).resolves.toBe(false);
    expect(reloads).toHaveLength(1);
  });
});
