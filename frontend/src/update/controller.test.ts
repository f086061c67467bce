import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { fakeShell, settle, type Reply } from "../testing";
import { UpdateController, UPDATE_TEXT } from "./controller";
import { releasePageUrl, DEFAULT_POLICY } from "./version";

const IN_APP = { mode: "in_app", releasePageBaseUrl: "https://example.test/r/", releaseTagPrefix: "v" };
const MANUAL = { ...IN_APP, mode: "manual_linux_package" };
const FEED = {
  version: "2026.11.1",
  currentVersion: "2026.10.11",
  body: "Notes",
  date: "2026-11-01",
  rawJson: { pypi_version: "0.9.1" },
};

function setup(replies: Record<string, Reply>, external = false) {
  const shell = fakeShell({
    desktop_update_policy: IN_APP,
    check_desktop_update: FEED,
    desktop_update_cleanup_armed: true,
    resume_desktop_update_cleanup: null,
    confirm_backend_update: true,
    start_backend_update: null,
    desktop_update_bundle_status: { version: "2026.11.1", downloaded: true, downloading: false },
    download_desktop_update: null,
    install_desktop_update: null,
    set_renderer_activity: null,
    mark_in_app_relaunch: null,
    clear_in_app_relaunch: null,
    "plugin:process|restart": null,
    start_server: null,
    ...replies,
  });
  const toasts: Array<[string, string | undefined]> = [];
  const log = vi.fn();
  const update = new UpdateController({
    shell,
    toast: (title, body) => void toasts.push([title, body]),
    externalBackend: () => external,
    log,
  });
  return { shell, update, toasts, log, state: () => update.getState() };
}

// Runs the backend phase to its end by answering with the shell's event.
async function installWithBackendDone(t: ReturnType<typeof setup>) {
  const running = t.update.install();
  await settle();
  t.shell.emit("update-progress", "Updating quarno 0.9.1");
  t.shell.emit("update-complete");
  await running;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("checks", () => {
  it("an in-app update becomes available with the backend's version", async () => {
    const t = setup({});
    await t.update.check();
    expect(t.state().status).toBe("available");
    expect(t.state().info).toEqual({
      version: "2026.11.1",
      currentVersion: "2026.10.11",
      pypiVersion: "0.9.1",
      body: "Notes",
      date: "2026-11-01",
    });
  });

  it("the manual policy without a manual update never asks the in-app feed", async () => {
    const t = setup({ desktop_update_policy: MANUAL, check_desktop_manual_update: null });
    await t.update.check();
    expect(t.shell.calls).toEqual(["desktop_update_policy", "check_desktop_manual_update"]);
    expect(t.state().status).toBe("idle");
  });

  it("a policy that cannot be read falls through to the in-app feed", async () => {
    const t = setup({ desktop_update_policy: () => Promise.reject("no policy"), check_desktop_manual_update: null });
    await t.update.check();
    expect(t.shell.calls).toEqual(["desktop_update_policy", "check_desktop_manual_update", "check_desktop_update"]);
    expect(t.state().status).toBe("available");
  });

  it("a failed check keeps what was known", async () => {
    const t = setup({});
    await t.update.check();
    t.shell.reply("check_desktop_update", () => Promise.reject("feed unreachable"));
    await t.update.check();
    expect(t.state()).toMatchObject({ status: "available", checkError: "feed unreachable" });
    expect(t.log).toHaveBeenCalledWith("Update check failed:", "feed unreachable");
  });

  it("checks five seconds after start, then hourly, and skips scheduled checks after an error", async () => {
    const t = setup({ check_desktop_update: null });
    const stop = t.update.startSchedule(window);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(t.shell.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.shell.calls.filter((c) => c === "check_desktop_update")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(t.shell.calls.filter((c) => c === "check_desktop_update")).toHaveLength(2);
    // A window that comes back within the hour does not check again.
    window.dispatchEvent(new Event("focus"));
    await settle();
    expect(t.shell.calls.filter((c) => c === "check_desktop_update")).toHaveLength(2);
    stop();
  });
});

describe("install", () => {
  it("updates the backend, downloads and installs the shell, then restarts", async () => {
    const t = setup({});
    await t.update.check();
    await installWithBackendDone(t);
    expect(t.shell.calls.slice(2)).toEqual([
      "desktop_update_cleanup_armed",
      "desktop_update_policy",
      "confirm_backend_update",
      "start_backend_update",
      "desktop_update_bundle_status",
      "set_renderer_activity",
      "install_desktop_update",
      "set_renderer_activity",
      "mark_in_app_relaunch",
      "plugin:process|restart",
    ]);
    expect(t.shell.argsOf("set_renderer_activity")).toEqual([
      { kind: "shell_update", active: true },
      { kind: "shell_update", active: false },
    ]);
    expect(t.state().lines).toEqual(["Updating quarno 0.9.1"]);
    expect(t.shell.listenerCount()).toBe(0);
  });

  it("a declined confirmation stops quietly", async () => {
    const t = setup({ confirm_backend_update: false });
    await t.update.check();
    await t.update.install();
    expect(t.state().status).toBe("available");
    expect(t.shell.calls).not.toContain("start_backend_update");
  });

  it("a failed backend update call without any event ends the backend phase with its text", async () => {
    const t = setup({ start_backend_update: () => Promise.reject("another update is running") });
    await t.update.check();
    await t.update.install();
    expect(t.state()).toMatchObject({ status: "error", error: "another update is running" });
    expect(t.state().lastFailure).toMatchObject({ error: "another update is running", phase: "backend" });
    expect(t.shell.calls).not.toContain("download_desktop_update");
  });

  it("a download reported running forever is waited for ten minutes, then started afresh", async () => {
    let downloads = 0;
    const t = setup({
      desktop_update_bundle_status: () =>
        downloads > 0
          ? { version: "2026.11.1", downloaded: true, downloading: false }
          : { version: "2026.11.1", downloaded: false, downloading: true },
      download_desktop_update: () => void downloads++,
    });
    await t.update.check();
    const running = t.update.install();
    await settle();
    t.shell.emit("update-complete");
    await settle();
    expect(t.state().status).toBe("downloading");
    await vi.advanceTimersByTimeAsync(599_000);
    expect(downloads).toBe(0);
    await vi.advanceTimersByTimeAsync(1_500);
    await running;
    expect(downloads).toBe(1);
    expect(t.shell.calls).toContain("plugin:process|restart");
  });

  it("only the awaited version's download moves the progress", async () => {
    const gate = { release: () => {} };
    const t = setup({
      desktop_update_bundle_status: { version: "2026.11.1", downloaded: false, downloading: false },
      download_desktop_update: () => new Promise<void>((r) => (gate.release = r)),
    });
    await t.update.check();
    const running = t.update.install();
    await settle();
    t.shell.emit("update-complete");
    await settle();
    t.shell.emit("desktop-update-download", { version: "2026.12.0", downloaded: 90, total: 100 });
    expect(t.state().progress).toBe(0);
    t.shell.emit("desktop-update-download", { version: "v2026.11.1", downloaded: 333, total: 1000 });
    expect(t.state().progress).toBe(33);
    t.shell.emit("desktop-update-download", { version: "2026.11.1", downloaded: 5, total: 0 });
    expect(t.state().progress).toBe(0);
    gate.release();
    await running;
    // The status still says not downloaded: the attempt fails with its text.
    expect(t.state().lastFailure?.error).toBe("Desktop update 2026.11.1 was not downloaded.");
  });

  it("a failed shell install re-arms the clean-up, starts the backend again and says so", async () => {
    const t = setup({ install_desktop_update: () => Promise.reject("dpkg: error") });
    await t.update.check();
    await installWithBackendDone(t);
    const after = t.shell.calls.slice(t.shell.calls.indexOf("install_desktop_update"));
    expect(after).toEqual([
      "install_desktop_update",
      "resume_desktop_update_cleanup",
      "set_renderer_activity",
      "start_server",
    ]);
    expect(t.shell.argsOf("start_server")).toEqual([{ port: 8888 }]);
    expect(t.toasts).toEqual([
      ["App update failed", "Backend was updated. Copy diagnostics from the update banner if you need support."],
    ]);
    expect(t.state()).toMatchObject({ status: "idle" });
    expect(t.state().lastFailure).toMatchObject({ error: "dpkg: error", phase: "recovered_after_shell_failure" });
  });

  it("a failed relaunch clears its marker before the backend restarts", async () => {
    const t = setup({ "plugin:process|restart": () => Promise.reject("exec failed") });
    await t.update.check();
    await installWithBackendDone(t);
    const after = t.shell.calls.slice(t.shell.calls.indexOf("plugin:process|restart") + 1);
    expect(after).toEqual(["clear_in_app_relaunch", "resume_desktop_update_cleanup", "start_server"]);
  });

  it("a clean-up that cannot be re-armed stops everything", async () => {
    const t = setup({ desktop_update_cleanup_armed: false, resume_desktop_update_cleanup: () => Promise.reject("no") });
    await t.update.check();
    await t.update.install();
    expect(t.state()).toMatchObject({ status: "error", error: UPDATE_TEXT.rearmFailed });
    expect(t.shell.calls).not.toContain("confirm_backend_update");
  });

  it("skipping after a failure restarts the backend and keeps the failure for support", async () => {
    const t = setup({ start_backend_update: () => Promise.reject("pip failed") });
    await t.update.check();
    await t.update.install();
    t.shell.reply("start_backend_update", null);
    await t.update.skipAndRestart();
    expect(t.state()).toMatchObject({ status: "idle", error: null, lines: [] });
    expect(t.state().lastFailure?.error).toBe("pip failed");
    expect(t.update.diagnosticsSnapshot()).toMatchObject({
      status: "error",
      error: "pip failed",
      flow: "update",
      updatePhase: "backend",
    });
  });

  it("a manual update opens its release page", async () => {
    const t = setup({
      desktop_update_policy: MANUAL,
      check_desktop_manual_update: { ...FEED, pypiVersion: "0.9.1" },
      "plugin:opener|open_url": null,
    });
    await t.update.check();
    await t.update.install();
    expect(t.shell.argsOf("plugin:opener|open_url")).toEqual([{ url: "https://example.test/r/v2026.11.1" }]);
    expect(t.state().dismissed).toBe(true);
    expect(t.shell.calls).not.toContain("confirm_backend_update");
  });

  it("an invalid manual version cannot form a page", async () => {
    const t = setup({
      desktop_update_policy: MANUAL,
      check_desktop_manual_update: { version: "latest" },
      "plugin:opener|open_url": null,
    });
    await t.update.check();
    expect(t.update.canInstall()).toBe(false);
    await t.update.install();
    expect(t.toasts).toEqual([["Could not open release page", "Invalid desktop update version: latest"]]);
  });

  it("the in-app install is not offered over a backend the shell does not own", async () => {
    const t = setup({}, true);
    await t.update.check();
    expect(t.update.canInstall()).toBe(false);
  });
});

describe("releasePageUrl", () => {
  it.each([
    ["2026.11.1", "https://zelvo.ai/yarv/desktop/v2026.11.1"],
    [" v1.2.3-rc.1 ", "https://zelvo.ai/yarv/desktop/v1.2.3-rc.1"],
    ["1.2.3.post2", "https://zelvo.ai/yarv/desktop/v1.2.3.post2"],
    ["1.2.3b1", "https://zelvo.ai/yarv/desktop/v1.2.3b1"],
  ])("%j", (version, url) => {
    expect(releasePageUrl(DEFAULT_POLICY, version)).toEqual({ url });
  });

  it.each(["1.2", "1.2.3/../../x", "v1.2.3 extra"])("refuses %j", (version) => {
    expect(releasePageUrl(DEFAULT_POLICY, version)).toEqual({ error: `Invalid desktop update version: ${version}` });
  });
});
