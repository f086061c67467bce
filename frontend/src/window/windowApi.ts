import { errorText, type ShellApi } from "../shell";

// The page's handle on its own window, through the framework's window
// commands. Sizes are logical pixels unless named physical; monitors and
// positions are physical, as the window system reports them.

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface Monitor {
  position: PhysicalPosition;
  size: PhysicalSize;
  workArea: { position: PhysicalPosition; size: PhysicalSize };
  scaleFactor: number;
}
export interface SizeConstraints {
  minWidth?: number;
  minHeight?: number;
  maxWidth?: number;
  maxHeight?: number;
}

// What the window-state store brings back.
export const RESTORE_SIZE = 1;
export const RESTORE_POSITION = 2;
export const RESTORE_MAXIMIZED = 4;

// Window notifications the framework sends to the page.
export const WINDOW_EVENTS = {
  resized: "window://resized",
  moved: "window://moved",
  focus: "window://focus",
} as const;

export interface WindowApi {
  show(): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setPosition(x: number, y: number): Promise<void>;
  center(): Promise<void>;
  setResizable(value: boolean): Promise<void>;
  // null clears every constraint.
  setSizeConstraints(constraints: SizeConstraints | null): Promise<void>;
  unmaximize(): Promise<void>;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
  startResizeDragging(direction: string): Promise<void>;
  innerSize(): Promise<PhysicalSize>;
  // The inner size when the window system cannot tell the outer one.
  outerSize(): Promise<PhysicalSize>;
  scaleFactor(): Promise<number>;
  // null when there is no monitor, or when the shell cannot tell.
  currentMonitor(): Promise<Monitor | null>;
  primaryMonitor(): Promise<Monitor | null>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  isFullscreen(): Promise<boolean>;
  isResizable(): Promise<boolean>;
  restoreState(flags: number): Promise<void>;
  onResized(fn: () => void): () => void;
  onMoved(fn: () => void): () => void;
  onFocusChanged(fn: (focused: boolean) => void): () => void;
}

// A shell without a given window command answers that the command is not
// found or not allowed; such queries fall back to what they mean when the
// window system has no answer.
export function isUnavailableCommand(error: unknown): boolean {
  const text = errorText(error);
  return /^Command \S+ (not found|not allowed by ACL)$/.test(text);
}

async function orFallback<T>(call: Promise<T>, fallback: () => T | Promise<T>): Promise<T> {
  try {
    return await call;
  } catch (error) {
    if (isUnavailableCommand(error)) return fallback();
    throw error;
  }
}

function readMonitor(value: unknown): Monitor | null {
  if (!value || typeof value !== "object") return null;
  const m = value as Partial<Monitor>;
  if (!m.size || !m.position) return null;
  return {
    position: m.position,
    size: m.size,
    workArea: m.workArea ?? { position: m.position, size: m.size },
    scaleFactor: typeof m.scaleFactor === "number" && m.scaleFactor > 0 ? m.scaleFactor : 1,
  };
}

export function shellWindow(shell: ShellApi, win: Window = window): WindowApi {
  const call = <T = void>(command: string, args?: Record<string, unknown>) =>
    shell.invoke<T>(`plugin:window|${command}`, args);
  const subscribe = (event: string, fn: () => void) => {
    let stop: (() => void) | null = null;
    let stopped = false;
    Promise.resolve(shell.listen(event, () => fn()))
      .then((unlisten) => (stopped ? unlisten() : (stop = unlisten)))
      .catch(() => {
        // Without the notification the DOM's own event stands in.
      });
    return () => {
      stopped = true;
      stop?.();
    };
  };
  const api: WindowApi = {
    show: () => call("show"),
    setSize: (width, height) => call("set_size", { width: Math.round(width), height: Math.round(height) }),
    setPosition: (x, y) =>
      orFallback(call("set_position", { x: Math.round(x), y: Math.round(y) }), () => call("center")),
    center: () => call("center"),
    setResizable: (value) => call("set_resizable", { value }),
    setSizeConstraints: (constraints) => orFallback(call("set_size_constraints", { constraints }), () => undefined),
    unmaximize: () => call("unmaximize"),
    minimize: () => call("minimize"),
    toggleMaximize: () => call("toggle_maximize"),
    close: () => call("close"),
    startDragging: () => call("start_dragging"),
    startResizeDragging: (direction) => call("start_resize_dragging", { direction }),
    innerSize: () => call<PhysicalSize>("inner_size"),
    outerSize: () => orFallback(call<PhysicalSize>("outer_size"), () => api.innerSize()),
    scaleFactor: () => call<number>("scale_factor"),
    currentMonitor: () => orFallback(call<unknown>("current_monitor").then(readMonitor), () => null),
    primaryMonitor: () => orFallback(call<unknown>("primary_monitor").then(readMonitor), () => null),
    isMaximized: () =>
      orFallback(
        call<boolean>("is_maximized").then((v) => v === true),
        () => false,
      ),
    isMinimized: () =>
      orFallback(
        call<boolean>("is_minimized").then((v) => v === true),
        () => false,
      ),
    isFullscreen: () =>
      orFallback(
        call<boolean>("is_fullscreen").then((v) => v === true),
        () => false,
      ),
    isResizable: () =>
      orFallback(
        call<boolean>("is_resizable").then((v) => v === true),
        () => true,
      ),
    restoreState: (flags) =>
      orFallback(shell.invoke<void>("plugin:window-state|restore_state", { label: "main", flags }), () => undefined),
    onResized: (fn) => {
      const stop = subscribe(WINDOW_EVENTS.resized, fn);
      win.addEventListener("resize", fn);
      return () => {
        stop();
        win.removeEventListener("resize", fn);
      };
    },
    onMoved: (fn) => subscribe(WINDOW_EVENTS.moved, fn),
    onFocusChanged: (fn) => {
      let stop: (() => void) | null = null;
      let stopped = false;
      Promise.resolve(shell.listen<boolean>(WINDOW_EVENTS.focus, (e) => fn(e.payload !== false)))
        .then((unlisten) => (stopped ? unlisten() : (stop = unlisten)))
        .catch(() => undefined);
      // The web view gets focus with its window; the page sees that too.
      const onFocus = () => fn(true);
      const onBlur = () => fn(false);
      win.addEventListener("focus", onFocus);
      win.addEventListener("blur", onBlur);
      return () => {
        stopped = true;
        stop?.();
        win.removeEventListener("focus", onFocus);
        win.removeEventListener("blur", onBlur);
      };
    },
  };
  return api;
}
