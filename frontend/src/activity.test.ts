import { describe, expect, it } from "vitest";

import { ActivityFlags, IDLE_TRAINING, TRANSCRIPT_PROTECTION_FAILED, trainingActive } from "./activity";
import { cleanNotificationBody, EMPTY_BODY, Notifier } from "./notifications";
import { fakeShell, settle } from "./testing";

describe("training activity", () => {
  it.each([
    [{}, false],
    [{ stopRequested: true }, true],
    [{ startInProgress: true }, true],
    [{ startRequestId: "  " }, false],
    [{ startRequestId: "req-1" }, true],
    [{ runRunning: true }, true],
    [{ phase: "loading_dataset" }, true],
    [{ phase: "completed" }, false],
  ])("%o is active: %s", (patch, active) => {
    expect(trainingActive({ ...IDLE_TRAINING, ...patch })).toBe(active);
  });

  it("is sent when watching starts and on each change only, and guards leaving the page while active", async () => {
    const shell = fakeShell({ set_training_active: () => Promise.reject("not now"), set_renderer_activity: null });
    const flags = new ActivityFlags(shell);
    flags.setTraining(IDLE_TRAINING);
    flags.setTraining({ ...IDLE_TRAINING, phase: "completed" });
    flags.setTraining({ ...IDLE_TRAINING, phase: "training" });
    const leaving = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(leaving);
    expect(leaving.defaultPrevented).toBe(true);
    flags.setTraining(IDLE_TRAINING);
    const later = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(later);
    expect(later.defaultPrevented).toBe(false);
    expect(shell.argsOf("set_training_active")).toEqual([{ active: false }, { active: true }, { active: false }]);
  });

  it("downloads are reported by their aggregate", () => {
    const shell = fakeShell({ set_renderer_activity: null });
    const flags = new ActivityFlags(shell);
    flags.setDownload("a", true);
    flags.setDownload("b", true);
    flags.setDownload("a", false);
    flags.setDownload("b", false);
    expect(shell.argsOf("set_renderer_activity")).toEqual([
      { kind: "downloads", active: true },
      { kind: "downloads", active: false },
    ]);
  });

  it("a transcript protection that cannot be set says so", async () => {
    const shell = fakeShell({ set_renderer_activity: () => Promise.reject("gone") });
    await expect(new ActivityFlags(shell).setUnsavedTranscript(true)).resolves.toBe(TRANSCRIPT_PROTECTION_FAILED);
  });
});

describe("notifications", () => {
  it.each([
    ["a".repeat(201), `${"a".repeat(199)}…`],
    ["a".repeat(200), "a".repeat(200)],
    ["   \n\t ", EMPTY_BODY],
    ["Saved  to\n/home/ana/models/x.gguf  and C:\\Users\\ana\\x.bin", "Saved to [path] and [path]"],
    ["token hf_abcdefghijkl and sk-abcdefghijklmnop", "token hf_[redacted] and sk-[redacted]"],
    ["ghp_abcdefgh12345678 github_pat_11AAAAAA_bbbb", "ghp_[redacted] github_pat_[redacted]"],
  ])("body %j", (body, cleaned) => {
    expect(cleanNotificationBody(body)).toBe(cleaned);
  });

  it("cuts by characters, never inside one", () => {
    const body = "😀".repeat(250);
    const cleaned = cleanNotificationBody(body);
    expect(Array.from(cleaned)).toHaveLength(200);
    expect(cleaned.endsWith("😀…")).toBe(true);
  });

  it("sends a key once, and asks for permission only when allowed", async () => {
    const shell = fakeShell({
      "plugin:notification|is_permission_granted": null,
      "plugin:notification|request_permission": "granted",
      "plugin:notification|notify": null,
    });
    const notifier = new Notifier(shell, () => "default");
    await expect(notifier.notify({ key: "done", title: "Done", body: "x" })).resolves.toBe(false);
    expect(shell.calls).not.toContain("plugin:notification|request_permission");
    const both = [
      notifier.notify({ key: "done", title: "Done", body: "x", mayAskPermission: true }),
      notifier.notify({ key: "done", title: "Done", body: "x", mayAskPermission: true }),
    ];
    await expect(Promise.all(both)).resolves.toEqual([true, false]);
    await settle();
    await expect(notifier.notify({ key: "done", title: "Done", body: "x" })).resolves.toBe(false);
    expect(shell.argsOf("plugin:notification|notify")).toEqual([{ title: "Done", body: "x" }]);
  });

  it("outside the shell nothing is sent", async () => {
    await expect(new Notifier(null).notify({ key: "k", title: "t", body: "b" })).resolves.toBe(false);
  });
});
