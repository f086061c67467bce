import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { fakeShell, settle } from "../testing";
import { deferred } from "../timing";
import { GpuRenderingRow, StartupRows, type GpuRenderingStatus } from "./ShellRows";
import { resolveTab, visibleTabs } from "./tabs";

afterEach(cleanup);

describe("start-up rows", () => {
  it("saves with `enabled`, is disabled while saving, and shows the reply", async () => {
    const saving = deferred<boolean>();
    const shell = fakeShell({
      get_launch_at_login: false,
      set_launch_at_login: () => saving.promise,
      get_close_to_tray: true,
      get_tray_icon_visible: null,
    });
    render(<StartupRows shell={shell} />);
    await act(settle);
    const launch = screen.getByRole("switch", { name: "Open Zelvo when you log in" }) as HTMLInputElement;
    expect(launch.checked).toBe(false);
    fireEvent.click(launch);
    expect(shell.argsOf("set_launch_at_login")).toEqual([{ enabled: true }]);
    expect(launch.disabled).toBe(true);
    await act(async () => saving.resolve(true));
    expect(launch.disabled).toBe(false);
    expect(launch.checked).toBe(true);
    expect(screen.queryByRole("switch", { name: "Show the tray icon" })).toBeNull();
  });

  it.each([
    [
      "the shell's text",
      () => Promise.reject("Could not write launch-at-login-v1: read-only"),
      "Could not write launch-at-login-v1: read-only",
    ],
    [
      "the row's own text when the shell gave none",
      () => Promise.reject(""),
      "Could not save the close-to-tray setting.",
    ],
  ])("a failed save shows %s under the row", async (_name, set, text) => {
    const shell = fakeShell({
      get_launch_at_login: true,
      get_close_to_tray: false,
      set_close_to_tray: set,
      get_tray_icon_visible: true,
    });
    render(<StartupRows shell={shell} />);
    await act(settle);
    const row = screen.getByRole("switch", { name: "Keep Zelvo running in the tray when the window closes" });
    fireEvent.click(row);
    await act(settle);
    expect(row.closest("[data-row]")!.textContent).toContain(text);
    expect((row as HTMLInputElement).checked).toBe(false);
  });
});

const GPU: GpuRenderingStatus = {
  setting: "on",
  configurable: true,
  envOverride: "WEBKIT_DISABLE_DMABUF_RENDERER",
  fallbackActive: true,
  oldWebkitWarning: "2.40.1",
  oldDriverWarning: "535",
  restartRequired: true,
};

describe("GPU rendering row", () => {
  it("shows its notes in order and saves with `value`", async () => {
    const shell = fakeShell({
      get_gpu_rendering: GPU,
      set_gpu_rendering: (a: Record<string, unknown>) => ({ ...GPU, setting: a.value, fallbackActive: false }),
    });
    const view = render(<GpuRenderingRow shell={shell} />);
    await act(settle);
    const notes = [...view.container.querySelectorAll(".notes p")].map((p) => p.textContent);
    expect(notes).toEqual([
      "The environment variable WEBKIT_DISABLE_DMABUF_RENDERER overrides this setting.",
      "Zelvo switched GPU rendering off after a crash. Try again",
      "WebKitGTK 2.40.1 may draw incorrectly with GPU rendering.",
      "Graphics driver 535 may draw incorrectly with GPU rendering.",
      "Restart Zelvo to apply this setting. Restart now",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await act(settle);
    expect(shell.argsOf("set_gpu_rendering")).toEqual([{ value: "on" }]);
    fireEvent.click(screen.getByRole("radio", { name: "Off" }));
    await act(settle);
    expect(shell.argsOf("set_gpu_rendering").at(-1)).toEqual({ value: "off" });
    expect(view.container.textContent).not.toContain("may draw incorrectly");
  });

  it("a setting the platform decides shows only that, and a failed restart is the row's error", async () => {
    const shell = fakeShell({
      get_gpu_rendering: { ...GPU, configurable: false },
      relaunch_to_apply_gpu_rendering: () => Promise.reject("a quit is already pending"),
    });
    const view = render(<GpuRenderingRow shell={shell} />);
    await act(settle);
    expect([...view.container.querySelectorAll(".notes p")].map((p) => p.textContent)).toEqual([
      "GPU rendering is chosen by this platform.",
    ]);
    expect((screen.getByRole("radio", { name: "On" }) as HTMLInputElement).disabled).toBe(true);

    shell.reply("get_gpu_rendering", { ...GPU, fallbackActive: false, envOverride: null });
    cleanup();
    render(<GpuRenderingRow shell={shell} />);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Restart now" }));
    await act(settle);
    expect(screen.getByText("a quit is already pending")).toBeTruthy();
  });
});

describe("settings tabs", () => {
  it("hide owner tabs from other accounts and accounts in the local sign-in mode", () => {
    expect(visibleTabs(true, "single")).not.toContain("Accounts");
    expect(visibleTabs(true, "multi")).toContain("Accounts");
    expect(visibleTabs(false, "multi")).toEqual(
      expect.not.arrayContaining(["Accounts", "System", "Remote & LAN", "Agents", "Logs"]),
    );
    expect(resolveTab("Logs", visibleTabs(false, "multi"))).toBe("General");
    expect(resolveTab("Logs", visibleTabs(true, "multi"))).toBe("Logs");
  });
});
