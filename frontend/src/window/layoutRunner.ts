import type { ShellApi } from "../shell";
import { animationFrames, nextFrame, sleep as realSleep, type FrameScheduler } from "../timing";
import {
  centredPosition,
  clampToMax,
  defaultAppSize,
  measureBounds,
  SETUP_SIZE,
  type Bounds,
  type Size,
} from "./layout";
import { RESTORE_MAXIMIZED, RESTORE_POSITION, RESTORE_SIZE, type WindowApi } from "./windowApi";

export type LayoutMode = "setup" | "app";

export interface LayoutSettings {
  settleStepMs: number;
  settleLimitMs: number;
}

export const LAYOUT_SETTINGS: LayoutSettings = { settleStepMs: 50, settleLimitMs: 1_000 };

// Dispatched on the page's window after each show of the main window: what
// waits for the first window (public/chat-preload.js) starts then.
export const WINDOW_SHOWN_EVENT = "zelvo:window-shown";

export interface LayoutRunnerDeps {
  shell: ShellApi;
  window: WindowApi;
  frames?: FrameScheduler;
  sleep?: (ms: number) => Promise<void>;
  pixelRatio?: () => number;
  pageZoom?: () => number;
  settings?: Partial<LayoutSettings>;
}

class Abandoned extends Error {}

// Sizes, places and shows the main window for the screen the interface
// needs: a fixed setup window for install and repair, a roomy resizable one
// for the application. Each run gives way as soon as a newer one starts. A
// launch at login stays hidden until the user first brings the window up.
export class LayoutRunner {
  private readonly settings: LayoutSettings;
  private readonly frames: FrameScheduler;
  private readonly pause: (ms: number) => Promise<void>;
  private readonly pixelRatio: () => number;
  private readonly pageZoom: () => number;
  private run = 0;
  private mode: LayoutMode | null = null;
  private hidden: Promise<boolean> | null = null;
  private launchedHidden = false;
  private pendingFloor: (() => void) | null = null;
  private stopFocusWatch: (() => void) | null = null;
  // Notified after every show, before readiness is reported.
  onShown: (() => void) | null = null;

  constructor(private readonly deps: LayoutRunnerDeps) {
    this.settings = { ...LAYOUT_SETTINGS, ...deps.settings };
    this.frames = deps.frames ?? animationFrames;
    this.pause = deps.sleep ?? realSleep;
    this.pixelRatio = deps.pixelRatio ?? (() => window.devicePixelRatio || 1);
    this.pageZoom = deps.pageZoom ?? (() => 1);
  }

  currentMode(): LayoutMode | null {
    return this.mode;
  }

  // Asked once: a launch at login never shows the window by itself.
  private isHidden(): Promise<boolean> {
    if (!this.hidden) {
      this.hidden = this.deps.shell
        .invoke<boolean>("was_launched_hidden")
        .then((v) => v === true)
        .catch(() => false)
        .then((hidden) => {
          this.launchedHidden = hidden;
          if (hidden) this.watchFirstFocus();
          return hidden;
        });
    }
    return this.hidden.then(() => this.launchedHidden);
  }

  // The user brought the window up from the tray: from now on the launch
  // counts as shown, and the layout runs again.
  private watchFirstFocus(): void {
    this.stopFocusWatch = this.deps.window.onFocusChanged((focused) => {
      if (!focused || !this.launchedHidden) return;
      this.launchedHidden = false;
      this.stopFocusWatch?.();
      this.stopFocusWatch = null;
      if (this.mode) void this.apply(this.mode);
    });
  }

  dispose(): void {
    this.run++;
    this.stopFocusWatch?.();
    this.pendingFloor?.();
  }

  async apply(mode: LayoutMode): Promise<void> {
    const id = ++this.run;
    this.mode = mode;
    const check = () => {
      if (id !== this.run) throw new Abandoned();
    };
    try {
      const hidden = await this.isHidden();
      check();
      if (mode === "setup") await this.setupLayout(check, hidden);
      else await this.appLayout(check, hidden);
    } catch (error) {
      if (error instanceof Abandoned || id !== this.run) return;
      console.warn("Window layout failed:", error);
      // Whatever went wrong, the window must still be usable and visible.
      try {
        await this.deps.window.setResizable(true);
      } catch {
        // Showing it matters more.
      }
      if (!this.launchedHidden) await this.show();
    }
  }

  private async layoutCommand(command: string): Promise<unknown> {
    try {
      return await this.deps.shell.invoke(command);
    } catch {
      return null;
    }
  }

  private async show(): Promise<void> {
    await this.deps.window.show();
    this.onShown?.();
    await nextFrame(this.frames);
    await nextFrame(this.frames);
    try {
      await this.deps.shell.invoke("renderer_ready");
    } catch {
      // A notice to the shell; the page goes on regardless.
    }
  }

  // The window's queries go out together: each is a round trip to the
  // shell, and none depends on another's answer. The primary monitor and
  // the scale factor are asked only where the window has no monitor.
  async measure(): Promise<Bounds> {
    const w = this.deps.window;
    const [current, inner, outer] = await Promise.all([w.currentMonitor(), w.innerSize(), w.outerSize()]);
    const monitor = current ?? (await w.primaryMonitor());
    const scale = monitor?.scaleFactor ?? (await w.scaleFactor());
    return measureBounds({
      workAreaPhysical: monitor
        ? {
            x: monitor.workArea.position.x,
            y: monitor.workArea.position.y,
            width: monitor.workArea.size.width,
            height: monitor.workArea.size.height,
          }
        : null,
      scale,
      outerPhysical: outer,
      innerPhysical: inner,
      pageZoom: this.pageZoom(),
      pixelRatio: this.pixelRatio(),
    });
  }

  private async placeCentred(size: Size, bounds: Bounds): Promise<void> {
    const position = centredPosition(size, bounds);
    if (position) await this.deps.window.setPosition(position.x, position.y);
    else await this.deps.window.center();
  }

  private cancelPendingFloor(): void {
    this.pendingFloor?.();
    this.pendingFloor = null;
  }

  private async setupLayout(check: () => void, hidden: boolean): Promise<void> {
    const w = this.deps.window;
    await this.layoutCommand("reset_app_window_layout_initialized");
    check();
    await w.unmaximize();
    check();
    this.cancelPendingFloor();
    await w.setSizeConstraints(null);
    check();
    await w.setResizable(true);
    check();
    const bounds = await this.measure();
    check();
    const size = clampToMax({ ...SETUP_SIZE }, bounds.max);
    await w.setSize(size.width, size.height);
    check();
    await this.placeCentred(size, bounds);
    check();
    await w.setResizable(false);
    check();
    if (!hidden) await this.show();
  }

  // Waits until the window stops moving: no resize or move notification
  // during one step after at least one was seen, or the full limit.
  private async settle(counter: { seen: number }): Promise<void> {
    const { settleStepMs, settleLimitMs } = this.settings;
    let waited = 0;
    let last = counter.seen;
    while (waited < settleLimitMs) {
      await this.pause(settleStepMs);
      waited += settleStepMs;
      if (counter.seen > 0 && counter.seen === last) return;
      last = counter.seen;
    }
  }

  private async appLayout(check: () => void, hidden: boolean): Promise<void> {
    const w = this.deps.window;
    const [initialized, saved] = await Promise.all([
      this.layoutCommand("has_initialized_app_window_layout"),
      this.layoutCommand("has_saved_window_state"),
    ]);
    check();
    await w.setResizable(true);
    check();
    let bounds = await this.measure();
    check();

    const restore = initialized === true && saved === true;
    let shellRestored = false;
    const moves = { seen: 0 };
    let stopTracking = () => {};
    if (restore) {
      shellRestored = (await this.layoutCommand("take_native_layout_restored")) === true;
      check();
      const count = () => moves.seen++;
      const stopResize = w.onResized(count);
      const stopMove = w.onMoved(count);
      stopTracking = () => {
        stopResize();
        stopMove();
      };
      if (!shellRestored) await w.restoreState(RESTORE_SIZE | RESTORE_POSITION | RESTORE_MAXIMIZED);
      check();
    } else {
      const size = defaultAppSize(bounds);
      await w.setSize(size.width, size.height);
      check();
      await this.placeCentred(size, bounds);
      check();
    }

    try {
      if (restore && !shellRestored) await this.settle(moves);
      check();
      let shown = false;
      if (!hidden) {
        await this.show();
        shown = true;
      }
      check();
      if (restore && !shown) return;
      if (restore && shellRestored) {
        await this.settle(moves);
        check();
        bounds = await this.measure();
        check();
      }
      await this.applyMinimum(bounds, check);
      const [maximized, fullscreen] = await Promise.all([w.isMaximized(), w.isFullscreen()]);
      check();
      if (!maximized && !fullscreen) {
        const floor = restore ? bounds.min : clampToMax(defaultAppSize(bounds), bounds.max);
        await this.raiseTo(floor, bounds, restore ? null : bounds.max);
        check();
      }
      await this.layoutCommand("mark_app_window_layout_initialized");
    } finally {
      stopTracking();
    }
  }

  // The minimum size applies at once to a window in its normal state, else
  // at its next resize into one.
  private async applyMinimum(bounds: Bounds, check: () => void): Promise<void> {
    const w = this.deps.window;
    const constraints = { minWidth: bounds.min.width, minHeight: bounds.min.height };
    this.cancelPendingFloor();
    const [maximized, fullscreen, minimized] = await Promise.all([w.isMaximized(), w.isFullscreen(), w.isMinimized()]);
    check();
    if (!maximized && !fullscreen && !minimized) {
      await w.setSizeConstraints(constraints);
      return;
    }
    const stop = w.onResized(async () => {
      const [m, f, n] = await Promise.all([w.isMaximized(), w.isFullscreen(), w.isMinimized()]);
      if (m || f || n || this.pendingFloor !== cancel) return;
      this.cancelPendingFloor();
      await w.setSizeConstraints(constraints).catch(() => undefined);
    });
    const cancel = () => stop();
    this.pendingFloor = cancel;
  }

  // Raises the window's inner size to at least `floor` (capped at `max`).
  private async raiseTo(floor: Size, bounds: Bounds, max: Size | null): Promise<void> {
    const w = this.deps.window;
    const inner = await w.innerSize();
    const current = { width: inner.width / bounds.scale, height: inner.height / bounds.scale };
    const target = clampToMax(
      { width: Math.max(current.width, floor.width), height: Math.max(current.height, floor.height) },
      max,
    );
    if (Math.round(target.width) > Math.round(current.width) || Math.round(target.height) > Math.round(current.height))
      await w.setSize(target.width, target.height);
  }

  // The display's pixel ratio changed under the application: its minimum
  // follows.
  async onPixelRatioChange(): Promise<void> {
    if (this.mode !== "app") return;
    const id = this.run;
    const check = () => {
      if (id !== this.run) throw new Abandoned();
    };
    try {
      const bounds = await this.measure();
      check();
      await this.applyMinimum(bounds, check);
      const [maximized, fullscreen] = await Promise.all([
        this.deps.window.isMaximized(),
        this.deps.window.isFullscreen(),
      ]);
      if (!maximized && !fullscreen) await this.raiseTo(bounds.min, bounds, null);
    } catch (error) {
      if (!(error instanceof Abandoned)) console.warn("Window layout failed:", error);
    }
  }
}
