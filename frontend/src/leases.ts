import type { ApiClient } from "./http/client";
import { BACKEND_ROUTES } from "./backend/routes";
import type { ShellApi } from "./shell";
import { sleep as realSleep } from "./timing";

export const LEASE_POLL_ATTEMPTS = 720;
export const LEASE_POLL_INTERVAL_MS = 5_000;

// Whether the backend accepts the shell's signed path leases: the backend
// must say it supports them and the shell that they are usable. Features
// that hand folders to the backend by lease wait for this.
export async function pollNativePathLeases(
  shell: ShellApi,
  client: Pick<ApiClient, "request">,
  options: { attempts?: number; intervalMs?: number; sleep?: (ms: number) => Promise<void>; signal?: AbortSignal } = {},
): Promise<boolean> {
  const attempts = options.attempts ?? LEASE_POLL_ATTEMPTS;
  const pause = options.sleep ?? realSleep;
  for (let i = 0; i < attempts; i++) {
    if (options.signal?.aborted) return false;
    if (i > 0) await pause(options.intervalMs ?? LEASE_POLL_INTERVAL_MS);
    try {
      const response = await client.request(BACKEND_ROUTES.health, { retry: false });
      const health = response.ok ? ((await response.json()) as { native_path_leases_supported?: unknown }) : null;
      if (
        health?.native_path_leases_supported === true &&
        (await shell.invoke<boolean>("native_path_leases_usable")) === true
      )
        return true;
    } catch {
      // Not yet: the next attempt asks again.
    }
  }
  return false;
}

// The folder of a known file: its path up to the last separator, keeping
// the separator when only a drive or nothing would be left.
export function folderOf(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut < 0) return path;
  const head = path.slice(0, cut);
  return head === "" || /^[A-Za-z]:$/.test(head) ? path.slice(0, cut + 1) : head;
}

// Opens the folder of a known log file, else the shell's log folder.
export async function openLogFolder(shell: ShellApi, logFile: string | null): Promise<void> {
  if (logFile) await shell.invoke("open_models_dir", { path: folderOf(logFile) });
  else await shell.invoke("open_logs_dir");
}
