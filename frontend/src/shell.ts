// The page's view of the desktop shell. Inside the shell the window carries
// the global `__ZELVO__` object (defined before any page script runs) and
// the page comes from the shell's own scheme; in an ordinary browser neither
// holds, and every shell call is skipped.

export const APP_SCHEME = "zelvo-app:";

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface ShellApi {
  invoke<T = unknown>(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T>;
  listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __ZELVO__?: ShellApi;
  }
}

// Decided once when the interface loads.
export function detectShell(win: Pick<Window, "__ZELVO__" | "location"> = window): boolean {
  return win.__ZELVO__ !== undefined || win.location.protocol === APP_SCHEME;
}

export function shellApi(win: Pick<Window, "__ZELVO__"> = window): ShellApi | null {
  return win.__ZELVO__ ?? null;
}

// Where the page reaches the backend: its own origin in a browser; inside
// the shell a loopback base that names no usable port until the shell
// reports one.
export function initialApiBase(insideShell: boolean): string {
  return insideShell ? "http://127.0.0.1:0" : "";
}

// The shell's "server-port" payload is taken as it comes; whether the base
// then names a usable port is `currentPort`'s question.
export function apiBaseForPort(port: unknown): string {
  return `http://127.0.0.1:${String(port)}`;
}

export function currentPort(apiBase: string): number | null {
  const match = /^https?:\/\/127\.0\.0\.1:(\d+)$/.exec(apiBase);
  if (!match) return null;
  const port = Number(match[1]);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
}

// Shell errors arrive as plain strings; anything else is described.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
