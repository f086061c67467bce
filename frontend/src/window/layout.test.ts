import { describe, expect, it, vi } from "vitest";

import { fakeShell, settle } from "../testing";
import { centredPosition, defaultAppSize, measureBounds, type Size } from "./layout";
import { LayoutRunner } from "./layoutRunner";
import { shellWindow, type Monitor, type WindowApi } from "./windowApi";

function bounds(work: Size | null, options: { scale?: number; frame?: Size; ratio?: number; zoom?: number } = {}) {
  const scale = options.scale ?? 1;
  const frame = options.frame ?? { width: 0, height: 0 };
  return measureBounds({
    workAreaPhysical: work ? { x: 0, y: 0, width: work.width * scale, height: work.height * scale } : null,
    scale,
    innerPhysical: { width: 800, height: 600 },
    outerPhysical: { width: 800 + frame.width, height: 600 + frame.height },
    pageZoom: options.zoom ?? 1,
    pixelRatio: options.ratio ?? scale,
  });
}

describe("application size", () => {
  it.each([
    [
      { width: 1920, height: 1080 },
      { width: 1440, height: 890 },
    ],
    [
      { width: 1280, height: 720 },
      { width: 960, height: 600 },
    ],
    [
      { width: 1000, height: 700 },
      { width: 900, height: 600 },
    ],
    [
      { width: 800, height: 600 },
      { width: 768, height: 600 },
    ],
    [null, { width: 900, height: 600 }],
  ])("work area %o gives %o", (work, size) => {
    expect(defaultAppSize(bounds(work))).toEqual(size);
  });

  it("is the same in logical pixels on a scaled monitor", () => {
    expect(defaultAppSize(bounds({ width: 1920, height: 1080 }, { scale: 2 }))).toEqual({ width: 1440, height: 890 });
  });

  it("a minimum that does not fit becomes 85 % of the room", () => {
    expect(bounds({ width: 400, height: 300 }).min).toEqual({ width: 340, height: 255 });
    expect(bounds({ width: 1280, height: 720 }).min).toEqual({ width: 460, height: 480 });
  });

  it("the frame is taken off the maximum, and a zoomed page needs a larger minimum", () => {
    const b = bounds({ width: 1280, height: 720 }, { frame: { width: 10, height: 40 }, zoom: 1.25 });
    expect(b.max).toEqual({ width: 1270, height: 680 });
    expect(b.min).toEqual({ width: 575, height: 600 });
  });

  it("without a monitor there is a minimum but no maximum", () => {
    const b = bounds(null);
    expect(b.min).toEqual({ width: 460, height: 480 });
    expect(b.max).toBeNull();
    expect(centredPosition({ width: 760, height: 560 }, b)).toBeNull();
  });

  it("centres in physical pixels within the work area", () => {
    const b = measureBounds({
      workAreaPhysical: { x: 100, y: 30, width: 2560, height: 1410 },
      scale: 2,
      innerPhysical: { width: 1520, height: 1120 },
      outerPhysical: { width: 1520, height: 1180 },
      pageZoom: 1,
      pixelRatio: 2,
    });
    expect(centredPosition({ width: 760, height: 560 }, b)).toEqual({ x: 100 + 520, y: 30 + 115 });
  });
});

// A window that records what the layout asked of it.
function fakeWindow(monitor: Monitor | null, options: { maximized?: boolean; failOn?: string } = {}) {
  const calls: string[] = [];
  const focus = new Set<(f: boolean) => void>();
  const resized = new Set<() => void>();
  let inner = { width: 760, height: 560 };
  const op =
    (name: string, fn: (...a: never[]) => void = () => {}) =>
    async (...args: never[]) => {
      calls.push(args.length ? `${name} ${JSON.stringify(args)}` : name);
      if (options.failOn === name) throw "window went away";
      fn(...args);
    };
  const api: WindowApi = {
    show: op("show"),
    setSize: op("setSize", ((w: number, h: number) => (inner = { width: w, height: h })) as never),
    setPosition: op("setPosition"),
    center: op("center"),
    setResizable: op("setResizable"),
    setSizeConstraints: op("setSizeConstraints"),
    unmaximize: op("unmaximize"),
    minimize: op("minimize"),
    toggleMaximize: op("toggleMaximize"),
    close: op("close"),
    startDragging: op("startDragging"),
    startResizeDragging: op("startResizeDragging"),
    innerSize: async () => inner,
    outerSize: async () => inner,
    scaleFactor: async () => 1,
    currentMonitor: async () => monitor,
    primaryMonitor: async () => monitor,
    isMaximized: async () => options.maximized === true,
    isMinimized: async () => false,
    isFullscreen: async () => false,
    isResizable: async () => true,
    restoreState: op("restoreState"),
    onResized: (fn) => {
      resized.add(fn);
      return () => resized.delete(fn);
    },
    onMoved: () => () => {},
    onFocusChanged: (fn) => {
      focus.add(fn);
      return () => focus.delete(fn);
    },
  };
  return {
    api,
    calls,
    focus: (f: boolean) => focus.forEach((fn) => fn(f)),
    resize: () => resized.forEach((fn) => fn()),
  };
}

const MONITOR: Monitor = {
  position: { x: 0, y: 0 },
  size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 32 }, size: { width: 1920, height: 1048 } },
  scaleFactor: 1,
};

function runner(window: WindowApi, replies: Record<string, unknown> = {}) {
  const shell = fakeShell({
    was_launched_hidden: false,
    renderer_ready: null,
    reset_app_window_layout_initialized: null,
    has_initialized_app_window_layout: false,
    has_saved_window_state: false,
    take_native_layout_restored: false,
    mark_app_window_layout_initialized: null,
    ...replies,
  });
  const layout = new LayoutRunner({ shell, window, frames: (cb) => cb(), sleep: async () => {}, pixelRatio: () => 1 });
  return { shell, layout };
}

describe("measuring", () => {
  it("asks the window's monitor and sizes at once, not one after another", async () => {
    const asked: string[] = [];
    const pending: (() => void)[] = [];
    const held =
      <T,>(name: string, value: T) =>
      () =>
        new Promise<T>((resolve) => {
          asked.push(name);
          pending.push(() => resolve(value));
        });
    const w = fakeWindow(MONITOR);
    const api: WindowApi = {
      ...w.api,
      currentMonitor: held("currentMonitor", MONITOR),
      innerSize: held("innerSize", { width: 760, height: 560 }),
      outerSize: held("outerSize", { width: 760, height: 592 }),
    };
    const { layout } = runner(api);
    const measured = layout.measure();
    await Promise.resolve();
    expect(asked).toEqual(["currentMonitor", "innerSize", "outerSize"]);
    pending.forEach((answer) => answer());
    const bounds = await measured;
    expect(bounds.max).toEqual({ width: 1920, height: 1048 - 32 });
  });
});

describe("layout runs", () => {
  it("the setup layout is 760 x 560, centred, fixed, then shown and ready", async () => {
    const w = fakeWindow(MONITOR);
    const { shell, layout } = runner(w.api);
    await layout.apply("setup");
    expect(w.calls).toEqual([
      "unmaximize",
      "setSizeConstraints [null]",
      "setResizable [true]",
      "setSize [760,560]",
      "setPosition [580,276]",
      "setResizable [false]",
      "show",
    ]);
    expect(shell.calls).toEqual(["was_launched_hidden", "reset_app_window_layout_initialized", "renderer_ready"]);
  });

  it("the application layout sizes for the screen and sets the minimum", async () => {
    const w = fakeWindow(MONITOR);
    const { shell, layout } = runner(w.api);
    await layout.apply("app");
    expect(w.calls).toEqual([
      "setResizable [true]",
      "setSize [1440,890]",
      "setPosition [240,111]",
      "show",
      'setSizeConstraints [{"minWidth":460,"minHeight":480}]',
    ]);
    expect(shell.calls.at(-1)).toBe("mark_app_window_layout_initialized");
  });

  it("a saved layout is restored by the window-state store unless the shell already did", async () => {
    const w = fakeWindow(MONITOR);
    const { layout } = runner(w.api, { has_initialized_app_window_layout: true, has_saved_window_state: true });
    await layout.apply("app");
    expect(w.calls).toContain("restoreState [7]");
    const w2 = fakeWindow(MONITOR);
    const second = runner(w2.api, {
      has_initialized_app_window_layout: true,
      has_saved_window_state: true,
      take_native_layout_restored: true,
    });
    await second.layout.apply("app");
    expect(w2.calls.some((c) => c.startsWith("restoreState"))).toBe(false);
  });

  it("a maximized window gets its minimum at its next resize into a normal state", async () => {
    const state = { maximized: true };
    const w = fakeWindow(MONITOR, state);
    const { layout } = runner(w.api);
    await layout.apply("app");
    expect(w.calls.some((c) => c.startsWith("setSizeConstraints"))).toBe(false);
    state.maximized = false;
    w.resize();
    await settle();
    expect(w.calls.at(-1)).toBe('setSizeConstraints [{"minWidth":460,"minHeight":480}]');
  });

  it("a hidden launch stays hidden through every run until the window first gains focus", async () => {
    const w = fakeWindow(MONITOR);
    const { shell, layout } = runner(w.api, { was_launched_hidden: true });
    await layout.apply("setup");
    await layout.apply("app");
    expect(w.calls).not.toContain("show");
    expect(shell.calls).not.toContain("renderer_ready");
    expect(shell.calls.filter((c) => c === "was_launched_hidden")).toHaveLength(1);
    w.focus(true);
    await settle(50);
    expect(w.calls.filter((c) => c === "show")).toHaveLength(1);
    expect(shell.calls.at(-1)).toBe("mark_app_window_layout_initialized");
    expect(shell.calls).toContain("renderer_ready");
  });

  it("a failed run leaves the window resizable and shows it", async () => {
    const w = fakeWindow(MONITOR, { failOn: "setPosition" });
    const { shell, layout } = runner(w.api);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await layout.apply("setup");
    expect(w.calls.slice(-2)).toEqual(["setResizable [true]", "show"]);
    expect(shell.calls).toContain("renderer_ready");
  });

  it("a newer run abandons the one before it", async () => {
    const w = fakeWindow(MONITOR);
    const { layout } = runner(w.api);
    const first = layout.apply("setup");
    const second = layout.apply("app");
    await Promise.all([first, second]);
    expect(w.calls).not.toContain("setResizable [false]");
    expect(w.calls.filter((c) => c === "show")).toHaveLength(1);
  });
});

describe("shellWindow over a shell without some window commands", () => {
  it("treats missing monitor, constraint and position commands as absent", async () => {
    const shell = fakeShell({
      "plugin:window|current_monitor": () => Promise.reject("Command plugin:window|current_monitor not allowed by ACL"),
      "plugin:window|center": null,
      "plugin:window|inner_size": { width: 760, height: 560 },
    });
    const w = shellWindow(shell);
    await expect(w.currentMonitor()).resolves.toBeNull();
    await expect(w.setSizeConstraints({ minWidth: 1 })).resolves.toBeUndefined();
    await w.setPosition(1, 2);
    expect(shell.calls.slice(-2)).toEqual(["plugin:window|set_position", "plugin:window|center"]);
    await expect(w.outerSize()).resolves.toEqual({ width: 760, height: 560 });
  });

  it("passes other failures on", async () => {
    const shell = fakeShell({ "plugin:window|current_monitor": () => Promise.reject("window main not found") });
    await expect(shellWindow(shell).currentMonitor()).rejects.toBe("window main not found");
  });
});
