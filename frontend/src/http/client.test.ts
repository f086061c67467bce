import { describe, expect, it, vi } from "vitest";

import { ApiBase } from "../apiBase";
import type { RefreshOutcome } from "../auth/session";
import { fakeShell, type Reply } from "../testing";
import { ApiClient, BACKEND_GONE, BACKEND_SLOW, BackendUnreachableError } from "./client";

type FetchStep = Response | "fail";

function setup(options: {
  steps: FetchStep[];
  port?: number | null;
  inside?: boolean;
  shell?: Record<string, Reply>;
  token?: string | null;
  refresh?: RefreshOutcome;
  mustChange?: boolean;
  signIn?: boolean;
}) {
  const inside = options.inside ?? true;
  const shell = inside
    ? fakeShell({ check_backend_is_gone: false, check_backend_present: true, ...options.shell })
    : null;
  const api = new ApiBase(inside);
  if (options.port !== null) api.setPort(options.port ?? 8888);
  let token = options.token === undefined ? "tok-1" : options.token;
  const auth = {
    accessToken: () => token,
    mustChangePassword: () => options.mustChange === true,
    refresh: vi.fn(async () => {
      if (options.refresh === "ok") token = "tok-refreshed";
      return options.refresh ?? "unavailable";
    }),
    clearTokens: vi.fn(() => {
      token = null;
    }),
    desktopSignIn: vi.fn(async () => {
      if (options.signIn) token = "tok-new";
      return options.signIn === true;
    }),
  };
  const seen: Array<{ url: string; auth: string | null }> = [];
  const steps = [...options.steps];
  const fetch = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
    seen.push({ url: String(url), auth: new Headers(init?.headers).get("Authorization") });
    const step = steps.shift() ?? "fail";
    if (step === "fail") throw new TypeError("Failed to fetch");
    return step;
  }) as unknown as typeof globalThis.fetch;
  const waits: number[] = [];
  const client = new ApiClient({ api, auth, shell, fetch, sleep: async (ms) => void waits.push(ms) });
  return { client, shell, auth, seen, waits };
}

const ok = () => new Response("{}", { status: 200 });
const status = (code: number, body: unknown = {}) => new Response(JSON.stringify(body), { status: code });

describe("transport retries", () => {
  it.each([
    ["GET", [250, 750, 1_500, 3_000, 5_000]],
    ["DELETE", [250, 750, 1_500, 3_000, 5_000]],
    ["POST", [250, 750, 1_500]],
    ["PATCH", [250, 750, 1_500]],
  ])("%s waits %j, then says whether the backend runs", async (method, waits) => {
    const t = setup({ steps: [] });
    const error = await t.client.request("/api/x", { method }).catch((e) => e);
    expect(t.waits).toEqual(waits);
    expect(t.seen).toHaveLength(waits.length + 1);
    expect(error).toBeInstanceOf(BackendUnreachableError);
    expect(error.message).toBe(BACKEND_SLOW);
    expect(t.shell!.argsOf("check_backend_is_gone")).toEqual([{ port: 8888 }]);
  });

  it("a backend that is gone ends the retries at once", async () => {
    const t = setup({ steps: [], shell: { check_backend_is_gone: true, check_backend_present: false } });
    await expect(t.client.request("/api/x")).rejects.toThrow(BACKEND_GONE);
    expect(t.waits).toEqual([]);
  });

  it("without a port nothing is probed and the backend counts as not running", async () => {
    const t = setup({ steps: [], port: null });
    await expect(t.client.request("/api/x", { method: "POST" })).rejects.toThrow(BACKEND_GONE);
    expect(t.shell!.calls).toEqual([]);
    expect(t.waits).toEqual([250, 750, 1_500]);
  });

  it("a port out of range gives no current port either", async () => {
    const t = setup({ steps: [], port: 70000, shell: {} });
    await t.client.request("/api/x", { retry: false }).catch(() => undefined);
    expect(t.shell!.calls).toEqual([]);
  });

  it("recovers when the backend answers on a later try", async () => {
    const t = setup({ steps: ["fail", "fail", ok()] });
    await expect(t.client.request("/api/x")).resolves.toHaveProperty("status", 200);
    expect(t.waits).toEqual([250, 750]);
    expect(t.seen.every((s) => s.auth === "Bearer tok-1" && s.url === "http://127.0.0.1:8888/api/x")).toBe(true);
  });

  it("a request may opt out of retries", async () => {
    const t = setup({ steps: [] });
    await expect(t.client.request("/api/x", { retry: false })).rejects.toThrow(BACKEND_SLOW);
    expect(t.seen).toHaveLength(1);
    expect(t.shell!.calls).toEqual(["check_backend_present"]);
  });

  it("outside the shell a failure is final and unchanged", async () => {
    const t = setup({ steps: [], inside: false });
    await expect(t.client.request("/api/x")).rejects.toThrow("Failed to fetch");
    expect(t.waits).toEqual([]);
  });

  it("concurrent failures share one probe per port", async () => {
    let calls = 0;
    const t = setup({
      steps: [],
      shell: {
        check_backend_present: () => {
          calls++;
          return new Promise((r) => setTimeout(() => r(true), 10));
        },
      },
    });
    await Promise.all([1, 2, 3].map(() => t.client.request("/api/x", { retry: false }).catch(() => undefined)));
    expect(calls).toBe(1);
  });
});

describe("an expired sign-in", () => {
  it("401 with a refresh: the request goes out again with the new token", async () => {
    const t = setup({ steps: [status(401), ok()], refresh: "ok" });
    await expect(t.client.request("/api/x")).resolves.toHaveProperty("status", 200);
    expect(t.seen.map((s) => s.auth)).toEqual(["Bearer tok-1", "Bearer tok-refreshed"]);
    expect(t.auth.desktopSignIn).not.toHaveBeenCalled();
  });

  it("401 with an unavailable refresh stands", async () => {
    const t = setup({ steps: [status(401)], refresh: "unavailable" });
    await expect(t.client.request("/api/x")).resolves.toHaveProperty("status", 401);
    expect(t.auth.clearTokens).not.toHaveBeenCalled();
  });

  it.each([
    ["a rejected refresh", status(401), { refresh: "rejected" as const }],
    ["a pending password change", status(401), { mustChange: true }],
    ["a required password change", status(403, { detail: "Password change required" }), {}],
  ])("%s signs in again and repeats the request once", async (_name, first, extra) => {
    const t = setup({ steps: [first, ok()], signIn: true, ...extra });
    await expect(t.client.request("/api/x")).resolves.toHaveProperty("status", 200);
    expect(t.auth.clearTokens).toHaveBeenCalledOnce();
    expect(t.auth.desktopSignIn).toHaveBeenCalledWith(false);
    expect(t.seen.map((s) => s.auth)).toEqual(["Bearer tok-1", "Bearer tok-new"]);
  });

  it("a failed renewal leaves the first answer", async () => {
    const t = setup({ steps: [status(401)], refresh: "rejected", signIn: false });
    await expect(t.client.request("/api/x")).resolves.toHaveProperty("status", 401);
    expect(t.seen).toHaveLength(1);
  });

  it("another 403 is not a sign-in matter", async () => {
    const t = setup({ steps: [status(403, { detail: "Forbidden" })] });
    await expect(t.client.request("/api/x")).resolves.toHaveProperty("status", 403);
    expect(t.auth.desktopSignIn).not.toHaveBeenCalled();
  });

  it("no token, no header", async () => {
    const t = setup({ steps: [ok()], token: null });
    await t.client.request("http://127.0.0.1:9999/v1/models");
    expect(t.seen).toEqual([{ url: "http://127.0.0.1:9999/v1/models", auth: null }]);
  });
});
