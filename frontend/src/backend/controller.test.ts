import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ApiBase } from "../apiBase";
import { KEYS, memoryStore } from "../storage";
import { fakeShell, settle, type Reply } from "../testing";
import { BackendController, type SignInFailures } from "./controller";
import { TEXT } from "./messages";

function signInStub(): SignInFailures & { raise(text: string): void; cleared: number } {
  let failure: string | null = null;
  const listeners = new Set<(t: string) => void>();
  const stub = {
    cleared: 0,
    failure: () => failure,
    clearFailure: () => {
      failure = null;
      stub.cleared++;
    },
    onFailure: (fn: (t: string) => void) => {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    raise(text: string) {
      failure = text;
      listeners.forEach((fn) => fn(text));
    },
  };
  return stub;
}

function setup(
  replies: Record<string, Reply> = {},
  stores: { session?: Record<string, string>; local?: Record<string, string> } = {},
) {
  const shell = fakeShell({ set_tray_server_status: null, ...replies });
  const api = new ApiBase(true);
  const session = memoryStore(stores.session);
  const local = memoryStore(stores.local);
  const signIn = signInStub();
  const log = vi.fn();
  const controller = new BackendController({ shell, api, session, local, signIn, log });
  const tray = () => shell.argsOf("set_tray_server_status").map((a) => a?.status);
  return { shell, api, session, local, signIn, controller, tray, state: () => controller.getState() };
}

const preflight = (reply: unknown) => ({ desktop_preflight: reply });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("first preflight", () => {
  it.each([
    [
      "attached without a port",
      { disposition: "attached_ready", port: null },
      "error",
      TEXT.attachedWithoutPort,
      "http://127.0.0.1:0",
    ],
    ["owned without a port", { disposition: "owned_ready" }, "error", TEXT.ownedWithoutPort, "http://127.0.0.1:0"],
    ["attached", { disposition: "attached_ready", port: 8890 }, "running", null, "http://127.0.0.1:8890"],
    ["owned", { disposition: "owned_ready", port: 8891 }, "running", null, "http://127.0.0.1:8891"],
    ["not installed", { disposition: "not_installed" }, "not-installed", null, "http://127.0.0.1:0"],
    [
      "a conflict with a desktop app elsewhere",
      { disposition: "external_conflict", reason: "desktop_owned_backend_active", port: 8888 },
      "error",
      "A desktop-owned Zelvo server for this install is already running on port 8888. Quit the other desktop app instance, then try again.",
      "http://127.0.0.1:0",
    ],
    [
      "another user's listener",
      { disposition: "external_conflict", reason: "backend_port_other_user", port: 8890 },
      "error",
      "Another user's program is listening on port 8890. Zelvo will not connect to it.",
      "http://127.0.0.1:0",
    ],
    [
      "another user's listener, port withheld",
      { disposition: "external_conflict", reason: "backend_port_other_user", port: null },
      "error",
      "Another user's program is listening on Zelvo's port. Zelvo will not connect to it.",
      "http://127.0.0.1:0",
    ],
    [
      "an unmanageable owned backend, reason with detail",
      { disposition: "external_conflict", reason: "desktop_owned_backend_unmanageable:pid gone", port: 8889 },
      "error",
      "A desktop-owned Zelvo backend on port 8889 cannot be safely controlled by this desktop app. Stop that backend, then reopen Zelvo.",
      "http://127.0.0.1:0",
    ],
    [
      "a terminal server",
      { disposition: "external_conflict", reason: "root_id_matches", port: 8888 },
      "error",
      "A Zelvo server for this install is already running from a terminal on port 8888. Stop that server, or run `zelvo quarno update` from that terminal before using the desktop app.",
      "http://127.0.0.1:0",
    ],
    [
      "a setting that names no folder",
      { disposition: "managed_stale", reason: "path_setting_unresolvable:HF_HOME", can_auto_repair: false },
      "error",
      "HF_HOME points somewhere that cannot be resolved, so Zelvo has nowhere safe to run from. Set it to a full path, such as D:\\zelvo-cache, and try again.",
      "http://127.0.0.1:0",
    ],
    [
      "an unreachable user folder",
      { disposition: "owned_stale", reason: "working_directory_unavailable", can_auto_repair: false },
      "error",
      "Zelvo cannot reach your user folder, so it has nowhere to run from. Reconnect and try again.",
      "http://127.0.0.1:0",
    ],
    [
      "an old owned backend",
      { disposition: "owned_stale", reason: "protocol_too_old", can_auto_repair: false },
      "error",
      "Desktop-owned Zelvo backend is too old for this desktop app. Run `zelvo quarno update`, then restart Zelvo.",
      "http://127.0.0.1:0",
    ],
    [
      "an old managed install",
      { disposition: "managed_stale", reason: "version_too_old", can_auto_repair: false },
      "error",
      "Managed Zelvo install is too old. Run `zelvo quarno update`.",
      "http://127.0.0.1:0",
    ],
  ])("%s", async (_name, reply, status, error, base) => {
    const t = setup(preflight(reply));
    await t.controller.start();
    expect(t.state().status).toBe(status);
    expect(t.state().error).toBe(error);
    expect(t.api.get()).toBe(base);
  });

  it("a rejected preflight shows the shell's text", async () => {
    const t = setup({ desktop_preflight: () => Promise.reject("Could not read the ownership record") });
    await t.controller.start();
    expect(t.state()).toMatchObject({ status: "error", error: "Could not read the ownership record" });
  });

  it("listens to every event before the first preflight, and a failed registration stops there", async () => {
    const shell = fakeShell({ desktop_preflight: { disposition: "not_installed" } }, { failListen: "install-step" });
    const c = new BackendController({
      shell,
      api: new ApiBase(true),
      session: memoryStore(),
      local: memoryStore(),
      signIn: signInStub(),
    });
    await c.start();
    expect(c.getState()).toMatchObject({ status: "error", error: "cannot listen to install-step" });
    expect(shell.calls).not.toContain("desktop_preflight");
    expect(shell.listenerCount()).toBe(0);
  });

  it("outside the shell is running at once and calls nothing", async () => {
    const c = new BackendController({
      shell: null,
      api: new ApiBase(false),
      session: memoryStore(),
      local: memoryStore(),
      signIn: signInStub(),
    });
    await c.start();
    expect(c.getState().status).toBe("running");
  });
});

describe("managed start", () => {
  it("waits for the port the shell reports, then runs on it", async () => {
    const t = setup({ ...preflight({ disposition: "managed_ready" }), start_managed_server: null });
    await t.controller.start();
    await settle();
    expect(t.shell.argsOf("start_managed_server")).toEqual([{ port: 8888 }]);
    expect(t.state().status).toBe("starting");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(t.state().status).toBe("starting");
    t.shell.emit("server-port", 8893);
    await settle();
    expect(t.state().status).toBe("running");
    expect(t.api.get()).toBe("http://127.0.0.1:8893");
  });

  it.each([
    ["Managed server is already running (pid 42)", TEXT.alreadyRunning],
    ["Could not start the backend: no such file", "Could not start the backend: no such file"],
  ])("a rejected start %j", async (rejection, shown) => {
    const t = setup({
      ...preflight({ disposition: "managed_ready" }),
      start_managed_server: () => Promise.reject(rejection),
    });
    await t.controller.start();
    await settle();
    expect(t.state()).toMatchObject({ status: "error", error: shown });
  });

  it("a start time-out followed by a crash shows only the time-out", async () => {
    const t = setup({ ...preflight({ disposition: "managed_ready" }), start_managed_server: null });
    await t.controller.start();
    t.shell.emit("server-start-timeout", "");
    t.shell.emit("server-crashed");
    await vi.advanceTimersByTimeAsync(1_000);
    expect(t.state()).toMatchObject({ status: "error", error: TEXT.startTimeout });
    t.shell.emit("server-start-timeout", "No port after 300 s");
    expect(t.state().error).toBe("No port after 300 s");
  });

  it("a crash while running is an error", async () => {
    const t = setup(preflight({ disposition: "owned_ready", port: 8888 }));
    await t.controller.start();
    t.shell.emit("server-crashed");
    expect(t.state()).toMatchObject({ status: "error", error: TEXT.crashed });
  });

  it("the backend's start-up lines move the message on", async () => {
    const t = setup({ ...preflight({ disposition: "managed_ready" }), start_managed_server: null });
    await t.controller.start();
    await settle();
    expect(t.state().messageKey).toBe("desktopStartup.starting");
    t.shell.emit("server-log", "  - loading PyTorch and Transformers...  ");
    expect(t.state().messageKey).toBe("desktopStartup.loadingModels");
    t.shell.emit("server-log", "- Starting server...");
    expect(t.state().messageKey).toBe("desktopStartup.nearlyDone");
    expect(t.state().lines).toHaveLength(2);
  });
});

describe("a managed environment in use", () => {
  it("tolerates sixty busy answers and gives up at the sixty-first", async () => {
    const t = setup(preflight({ disposition: "managed_stale", reason: "managed_environment_busy" }));
    await t.controller.start();
    for (let i = 1; i < 61; i++) {
      expect(t.state()).toMatchObject({ status: "starting", messageKey: "desktopStartup.finishingUpdate" });
      await vi.advanceTimersByTimeAsync(5_000);
    }
    expect(t.shell.calls.filter((c) => c === "desktop_preflight")).toHaveLength(61);
    expect(t.state()).toMatchObject({ status: "error", error: TEXT.busyTooLong });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.shell.calls.filter((c) => c === "desktop_preflight")).toHaveLength(61);
  });

  it("waits without limit while the environment is updated, and an update resets the busy count", async () => {
    let answer = "managed_environment_busy";
    const t = setup({ desktop_preflight: () => ({ disposition: "owned_stale", reason: answer }) });
    await t.controller.start();
    await vi.advanceTimersByTimeAsync(5_000 * 50);
    answer = "managed_environment_updating";
    await vi.advanceTimersByTimeAsync(5_000 * 200);
    expect(t.state()).toMatchObject({ status: "starting", messageKey: "desktopStartup.finishingUpdate" });
    answer = "managed_environment_busy";
    await vi.advanceTimersByTimeAsync(5_000 * 59);
    expect(t.state().status).toBe("starting");
  });
});

describe("install", () => {
  it("runs the install, then starts the backend", async () => {
    const t = setup({
      ...preflight({ disposition: "not_installed" }),
      windows_long_paths_status: "enabled",
      start_install: null,
      start_managed_server: null,
    });
    await t.controller.start();
    expect(await t.controller.getStarted(true)).toBe("installing");
    await settle();
    expect(t.shell.argsOf("start_install")).toEqual([{ skipLongPaths: false, chatOnly: true }]);
    t.shell.emit("server-port", 8888);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.state().status).toBe("running");
    expect(t.tray()).toEqual(["not-installed", "installing", "starting", "running"]);
  });

  it("two step events with the same text advance the step once", async () => {
    const t = setup({ ...preflight({ disposition: "not_installed" }), start_install: () => new Promise(() => {}) });
    await t.controller.start();
    void t.controller.install();
    for (const step of ["Downloading", "Downloading", "Installing"]) t.shell.emit("install-step", step);
    expect(t.state().stepIndex).toBe(1);
    t.shell.emit("install-progress-detail", "12 of 30 MB");
    expect(t.state().progressDetail).toBe("12 of 30 MB");
    t.shell.emit("install-complete");
    expect(t.state().stepIndex).toBe(999);
  });

  it("a start that needs elevation waits for the elevation event, not an install error", async () => {
    const t = setup({
      ...preflight({ disposition: "not_installed" }),
      start_install: () => Promise.reject("NEEDS_ELEVATION: system packages missing"),
    });
    await t.controller.start();
    await t.controller.install({ chatOnly: true });
    expect(t.state().status).toBe("installing");
    t.shell.emit("install-needs-elevation", ["libgl1", "cmake"]);
    expect(t.state()).toMatchObject({
      status: "needs-elevation",
      elevationFlow: "install",
      elevationPackages: ["libgl1", "cmake"],
    });

    t.shell.reply("install_system_packages", null);
    t.shell.reply("start_install", () => new Promise(() => {}));
    void t.controller.approveElevation();
    await settle();
    expect(t.shell.argsOf("install_system_packages")).toEqual([{ packages: ["libgl1", "cmake"] }]);
    // The approved install keeps the chat-only choice made before.
    expect(t.shell.argsOf("start_install").at(-1)).toEqual({ skipLongPaths: false, chatOnly: true });
  });

  it("a failed install shows its message and whether the disk is full", async () => {
    const t = setup({ ...preflight({ disposition: "not_installed" }), start_install: () => Promise.reject("exit 1") });
    await t.controller.start();
    const running = t.controller.install();
    t.shell.emit("install-failed", { message: "No space left on device", diskFull: true });
    await running;
    expect(t.state()).toMatchObject({ status: "install-error", error: "No space left on device", diskFull: true });
  });

  it("the long-path step installs without long paths when the user declines", async () => {
    const t = setup({
      ...preflight({ disposition: "not_installed" }),
      windows_long_paths_status: "disabled",
      enable_windows_long_paths: "declined",
      start_install: () => new Promise(() => {}),
    });
    await t.controller.start();
    expect(await t.controller.getStarted()).toBe("long-paths");
    expect(t.shell.calls).not.toContain("start_install");
    void t.controller.continueLongPaths();
    await settle();
    expect(t.shell.argsOf("start_install")).toEqual([{ skipLongPaths: true, chatOnly: false }]);
  });

  it("cancelling elevation returns to the prompt, or ends a repair", async () => {
    const t = setup({
      ...preflight({ disposition: "not_installed" }),
      cancel_pending_elevation: () => Promise.reject("gone"),
    });
    await t.controller.start();
    t.shell.emit("install-needs-elevation", ["libgl1"]);
    await t.controller.cancelElevation();
    expect(t.state()).toMatchObject({ status: "not-installed", elevationPackages: [] });
    t.shell.emit("repair-needs-elevation", ["libgl1"]);
    await t.controller.cancelElevation();
    expect(t.state()).toMatchObject({ status: "repair-error", error: TEXT.repairCanceled });
  });
});

describe("repair", () => {
  const llama = {
    disposition: "managed_stale",
    reason: "llama_runtime_binaries_missing:llama-server",
    can_auto_repair: true,
  };

  it("repairs automatically, records a llama runtime repair, then starts", async () => {
    const now = 1_000_000;
    const t = setup({ ...preflight(llama), start_managed_repair: null, start_managed_server: null });
    vi.setSystemTime(now);
    await t.controller.start();
    await settle();
    expect(t.shell.argsOf("start_managed_repair")).toEqual([{ forceInstaller: false }]);
    expect(JSON.parse(t.local.get(KEYS.llamaRepair)!)).toEqual({ reason: llama.reason, repairedAt: now });
    expect(t.state().status).toBe("starting");
  });

  it("the same llama reason soon after a repair is an error, unless the user retries", async () => {
    const record = JSON.stringify({ reason: "llama_runtime_binaries_missing", repairedAt: Date.now() - 86_400_000 });
    const t = setup(
      { ...preflight(llama), start_managed_repair: () => new Promise(() => {}) },
      { local: { [KEYS.llamaRepair]: record } },
    );
    await t.controller.start();
    expect(t.state().status).toBe("error");
    expect(t.state().error).toContain("missing files again soon after a repair");
    expect(t.shell.calls).not.toContain("start_managed_repair");
    await t.controller.retry();
    expect(t.shell.calls).toContain("start_managed_repair");
    expect(t.state().status).toBe("repairing");
  });

  it("a week-old repair no longer counts", async () => {
    const record = JSON.stringify({ reason: "llama_runtime_binaries_missing", repairedAt: Date.now() - 604_800_001 });
    const t = setup(
      { ...preflight(llama), start_managed_repair: () => new Promise(() => {}) },
      { local: { [KEYS.llamaRepair]: record } },
    );
    await t.controller.start();
    expect(t.state().status).toBe("repairing");
  });

  it("a failed llama repair explains the antivirus, and only while repairing", async () => {
    const t = setup({ ...preflight(llama), start_managed_repair: () => new Promise(() => {}) });
    await t.controller.start();
    t.shell.emit("repair-complete");
    expect(t.state().progressDetail).toBe("Repair complete");
    t.shell.emit("repair-failed", "download refused");
    expect(t.state().status).toBe("repair-error");
    expect(t.state().error).toMatch(
      /^Zelvo could not repair its llama\.cpp runtime\..*usually ~\/\.zelvo-ai\/llama\.cpp.*Repair error: download refused$/,
    );
    t.shell.emit("repair-failed", "later");
    expect(t.state().error).toContain("download refused");
  });

  it("shows the step of its latest step line, without the marker, and counts no step", async () => {
    const t = setup({ ...preflight(llama), start_managed_repair: () => new Promise(() => {}) });
    await t.controller.start();
    expect(t.state().status).toBe("repairing");
    const lines = [
      "Updating existing Yarv Bot install...",
      "[TAURI:STEP] Checking the runtime",
      "[TAURI:STEP] Building llama.cpp",
      // Neither a progress payload nor a marker inside a line is a step.
      "Compiling 3 of 40",
      "pip: see [TAURI:STEP] Other",
      "[TAURI:STEPS] Other",
    ];
    for (const line of lines) t.shell.emit("repair-progress", line);
    expect(t.state()).toMatchObject({ stepText: "Building llama.cpp", stepIndex: -1, lines });
    expect(t.controller.snapshot().currentStepIndex).toBe(-1);
  });

  it("a retry after a forced repair repeats it forced", async () => {
    const t = setup({
      start_managed_repair: () => Promise.reject("pip failed"),
      desktop_preflight: { disposition: "owned_ready", port: 8888 },
    });
    await t.controller.start();
    await t.controller.repair({ forceInstaller: true });
    expect(t.state()).toMatchObject({ status: "repair-error", error: "pip failed" });
    await t.controller.retry();
    expect(t.shell.argsOf("start_managed_repair")).toEqual([{ forceInstaller: true }, { forceInstaller: true }]);
  });
});

describe("stop and the tray's item", () => {
  it("stopping a backend the shell does not own sends nothing; a reload stays stopped until retried", async () => {
    const t = setup(preflight({ disposition: "attached_ready", port: 8890 }));
    await t.controller.start();
    t.shell.emit("tray-toggle-server");
    await settle();
    expect(t.state().status).toBe("stopped");
    expect(t.shell.calls).not.toContain("stop_server");
    expect(t.session.get(KEYS.userStopped)).toBe("1");

    // The page is reloaded: same session, new controller.
    const shell = fakeShell({
      set_tray_server_status: null,
      desktop_preflight: { disposition: "attached_ready", port: 8890 },
    });
    const again = new BackendController({
      shell,
      api: new ApiBase(true),
      session: t.session,
      local: t.local,
      signIn: signInStub(),
    });
    await again.start();
    expect(again.getState().status).toBe("stopped");
    expect(shell.calls).not.toContain("desktop_preflight");
    shell.emit("tray-toggle-server");
    await settle();
    expect(again.getState().status).toBe("running");
    expect(t.session.get(KEYS.userStopped)).toBeNull();
  });

  it("stops an owned backend through the shell, and a failed stop forgets the request", async () => {
    const t = setup({
      ...preflight({ disposition: "owned_ready", port: 8888 }),
      stop_server: () => Promise.reject("timed out"),
    });
    await t.controller.start();
    await expect(t.controller.stop()).rejects.toBe("timed out");
    expect(t.session.get(KEYS.userStopped)).toBeNull();
    expect(t.state().status).toBe("running");
    t.shell.reply("stop_server", null);
    t.shell.emit("tray-toggle-server");
    await settle();
    expect(t.state().status).toBe("stopped");
  });

  it("the tray item does nothing while starting", async () => {
    const t = setup({
      ...preflight({ disposition: "managed_ready" }),
      start_managed_server: () => new Promise(() => {}),
    });
    await t.controller.start();
    t.shell.emit("tray-toggle-server");
    await settle();
    expect(t.shell.calls.filter((c) => c === "desktop_preflight" || c === "stop_server")).toEqual([
      "desktop_preflight",
    ]);
  });

  it("every status change but the first reaches the tray; a failing tray changes nothing", async () => {
    const t = setup({ ...preflight({ disposition: "owned_ready", port: 8888 }), stop_server: null });
    t.shell.reply("set_tray_server_status", () => Promise.reject("no tray"));
    await t.controller.start();
    t.shell.emit("tray-toggle-server");
    await settle();
    t.shell.emit("tray-toggle-server");
    await settle();
    expect(t.tray()).toEqual(["running", "stopped", "running"]);
    expect(t.state().status).toBe("running");
  });
});

describe("a backend the shell does not own", () => {
  it("three failed health checks in a row are an error; a good one resets the count", async () => {
    const answers = [false, false, true, false, false, "throw", true];
    const t = setup({
      ...preflight({ disposition: "attached_ready", port: 8890 }),
      check_health: () => {
        const a = answers.shift() ?? false;
        if (a === "throw") throw "refused";
        return a;
      },
    });
    await t.controller.start();
    await vi.advanceTimersByTimeAsync(15_000 * 5);
    expect(t.state().status).toBe("running");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(t.state()).toMatchObject({ status: "error", error: TEXT.externalGone, external: false });
    expect(t.shell.argsOf("check_health")[0]).toEqual({ port: 8890 });
    await vi.advanceTimersByTimeAsync(15_000 * 4);
    expect(t.shell.calls.filter((c) => c === "check_health")).toHaveLength(6);
  });
});

describe("a sign-in failure", () => {
  it("holds the status at error until a retry clears it", async () => {
    const t = setup(preflight({ disposition: "owned_ready", port: 8888 }));
    await t.controller.start();
    t.signIn.raise("Desktop authentication failed: 500");
    expect(t.state()).toMatchObject({ status: "error", error: "Desktop authentication failed: 500" });
    t.shell.emit("server-crashed");
    t.shell.emit("server-port", 8899);
    expect(t.state().error).toBe("Desktop authentication failed: 500");
    await t.controller.retry();
    expect(t.signIn.cleared).toBe(1);
    expect(t.state()).toMatchObject({ status: "running", error: null, signInFailure: null });
  });

  it("one recorded before the controller started is applied at once", async () => {
    const shell = fakeShell({
      set_tray_server_status: null,
      desktop_preflight: { disposition: "owned_ready", port: 8888 },
    });
    const signIn = signInStub();
    signIn.raise("Desktop authentication failed. Update or repair the managed Zelvo install, then restart Zelvo.");
    const c = new BackendController({
      shell,
      api: new ApiBase(true),
      session: memoryStore(),
      local: memoryStore(),
      signIn,
    });
    await c.start();
    expect(c.getState().status).toBe("error");
    expect(shell.calls).not.toContain("desktop_preflight");
  });
});

describe("diagnostics snapshot", () => {
  it("names the flow the user is in", async () => {
    const t = setup(preflight({ disposition: "not_installed" }));
    await t.controller.start();
    expect(t.controller.snapshot().flow).toBe("install");
    t.shell.emit("repair-needs-elevation", ["cmake"]);
    expect(t.controller.snapshot()).toMatchObject({
      flow: "repair",
      elevationPackages: ["cmake"],
      status: "needs-elevation",
    });
    t.shell.emit("server-crashed");
    expect(t.controller.snapshot().flow).toBe("backend");
  });
});
