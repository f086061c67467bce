import type { ShellApi, ShellEvent, Unlisten } from "./shell";

// The shell's events the interface follows: backend output and port,
// install, update and repair progress, and the tray's start/stop item.
export const SHELL_EVENTS = [
  "server-port",
  "server-log",
  "server-crashed",
  "server-start-timeout",
  "install-progress",
  "install-progress-detail",
  "install-step",
  "install-complete",
  "install-failed",
  "install-needs-elevation",
  "repair-progress",
  "repair-needs-elevation",
  "repair-complete",
  "repair-failed",
  "tray-toggle-server",
] as const;

export type ShellEventName = (typeof SHELL_EVENTS)[number];

// Registers one handler for every event. Resolves only when every
// registration succeeded; otherwise the ones made are removed again and the
// failure is passed on, so the caller never runs half-subscribed.
export async function listenAll(
  shell: ShellApi,
  handler: (event: ShellEvent) => void,
  events: readonly string[] = SHELL_EVENTS,
): Promise<Unlisten> {
  const results = await Promise.allSettled(events.map((name) => Promise.resolve(shell.listen(name, handler))));
  const unlisteners = results.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const failure = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  const unlistenAll = () => unlisteners.forEach((unlisten) => unlisten());
  if (failure) {
    unlistenAll();
    throw failure.reason;
  }
  return unlistenAll;
}

// One line of the event list: the name, and the payload as compact text.
export function describeEvent(event: ShellEvent, maxLength = 200): string {
  let payload = "";
  if (event.payload !== null && event.payload !== undefined) {
    payload = typeof event.payload === "string" ? event.payload : JSON.stringify(event.payload);
  }
  const line = payload ? `${event.event}: ${payload}` : event.event;
  return line.length > maxLength ? `${line.slice(0, maxLength - 1)}…` : line;
}
