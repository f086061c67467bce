import type { Services } from "../services";
import { errorText } from "../shell";
import { nativeFilesFor } from "../native/pageFiles";

// The backend's log archive, saved to the download folder by the shell (or
// downloaded by the browser outside it).

export const LOG_EXPORT_ROUTE = "/api/settings/debug/logs/export";
export const LOG_EXPORT_SIGNED_OUT = "Log export requires a signed-in Zelvo session.";

export type LogExportFailure = "forbidden" | "outdated" | "failed";

const two = (n: number) => String(n).padStart(2, "0");

export function logArchiveName(now = new Date()): string {
  const date = `${now.getFullYear()}${two(now.getMonth() + 1)}${two(now.getDate())}`;
  const time = `${two(now.getHours())}${two(now.getMinutes())}${two(now.getSeconds())}`;
  return `zelvo-logs-${date}-${time}.zip`;
}

function statusOf(text: string): number | null {
  const m = /Download failed with status (\d{3})\./.exec(text);
  return m ? Number(m[1]) : null;
}

export function classifyLogExportFailure(text: string): LogExportFailure {
  const status = statusOf(text);
  if (text.includes(LOG_EXPORT_SIGNED_OUT) || status === 403) return "forbidden";
  if (status === 404) return "outdated";
  return "failed";
}

export class LogExportError extends Error {
  constructor(
    readonly kind: LogExportFailure,
    message: string,
  ) {
    super(message);
    this.name = "LogExportError";
  }
}

// The saved path in the shell; nothing outside it. Throws LogExportError.
export async function exportLogs(
  s: Pick<Services, "shell" | "api" | "auth">,
  fetcher: typeof fetch = (...a) => fetch(...a),
  now = new Date(),
): Promise<string | undefined> {
  const filename = logArchiveName(now);
  const url = s.api.get() + LOG_EXPORT_ROUTE;
  const fail = (error: unknown): never => {
    const text = errorText(error);
    throw new LogExportError(classifyLogExportFailure(text), text);
  };
  if (!s.shell) {
    const response = await fetcher(url, { headers: { Authorization: `Bearer ${s.auth.accessToken() ?? ""}` } });
    if (!response.ok) fail(`Download failed with status ${response.status}.`);
    nativeFilesFor(s).browserDownload(await response.blob(), filename);
    return undefined;
  }
  const call = () =>
    s.shell!.invoke<string>("download_logs_to_downloads", { url, filename, uiToken: s.auth.accessToken() ?? "" });
  try {
    return await call();
  } catch (first) {
    if (statusOf(errorText(first)) !== 401) return fail(first);
    // An expired session gets one refresh; a failed refresh reports the first failure.
    if ((await s.auth.refresh()) !== "ok") return fail(first);
    try {
      return await call();
    } catch (second) {
      return fail(second);
    }
  }
}
