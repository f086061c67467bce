import { describe, expect, it } from "vitest";

import { revealMainWindow } from "./startup";
import { fakeShell } from "./testing";

// Frames run only when the test says so, to see what happens between them.
function manualFrames() {
  const queue: Array<() => void> = [];
  return {
    schedule: (cb: () => void) => queue.push(cb),
    runOne: () => queue.shift()?.(),
    pending: () => queue.length,
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("revealMainWindow", () => {
  it("shows the window, then reports readiness two frames later", async () => {
    const shell = fakeShell({ was_launched_hidden: false, "plugin:window|show": null, renderer_ready: null });
    const frames = manualFrames();
    const done = revealMainWindow(shell, frames.schedule);

    await flush();
    expect(shell.calls).toEqual(["was_launched_hidden", "plugin:window|show"]);
    frames.runOne();
    await flush();
    expect(shell.calls).not.toContain("renderer_ready");
    frames.runOne();
    await expect(done).resolves.toEqual({ shown: true });
    expect(shell.calls).toEqual(["was_launched_hidden", "plugin:window|show", "renderer_ready"]);
  });

  it("never shows a window that was launched hidden", async () => {
    const shell = fakeShell({ was_launched_hidden: true, "plugin:window|show": null, renderer_ready: null });
    await expect(revealMainWindow(shell, (cb) => cb())).resolves.toEqual({ shown: false });
    expect(shell.calls).toEqual(["was_launched_hidden"]);
  });

  it("counts a failed hidden-launch question as not hidden, and ignores a failed readiness call", async () => {
    const shell = fakeShell({
      was_launched_hidden: () => {
        throw "no such state";
      },
      "plugin:window|show": null,
      renderer_ready: () => {
        throw "supervisor gone";
      },
    });
    await expect(revealMainWindow(shell, (cb) => cb())).resolves.toEqual({ shown: true });
    expect(shell.calls).toEqual(["was_launched_hidden", "plugin:window|show", "renderer_ready"]);
  });

  it("reports a window that could not be shown and does not claim readiness", async () => {
    const shell = fakeShell({
      was_launched_hidden: false,
      "plugin:window|show": () => {
        throw "window main not found";
      },
    });
    await expect(revealMainWindow(shell, (cb) => cb())).resolves.toEqual({
      shown: false,
      error: "window main not found",
    });
    expect(shell.calls).not.toContain("renderer_ready");
  });
});
