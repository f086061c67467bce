import { responseDetail } from "./http/client";
import { t } from "./i18n";
import { errorText } from "./shell";

// Failures as a person should read them: what happened and what to do, in
// plain words, with the raw text kept for a details fold (and for support).

export interface Problem {
  message: string;
  details?: string | null;
}

// An error that carries its plain message and, apart, the raw text.
export class ProblemError extends Error {
  constructor(
    message: string,
    readonly details: string | null,
  ) {
    super(message);
    this.name = "ProblemError";
  }
}

export function problemOf(error: unknown): Problem {
  if (error instanceof ProblemError) return { message: error.message, details: error.details };
  return { message: errorText(error), details: null };
}

function advice(status: number): string {
  if (status === 401 || status === 403) return t("Sign in again, then retry.");
  if (status === 404) return t("This Zelvo server does not offer it. Update Zelvo, then retry.");
  if (status === 413) return t("It is too large for the server.");
  if (status === 408 || status === 429 || status >= 500) return t("Try again in a moment.");
  return t("Try again. If it keeps failing, copy the details for support.");
}

// A backend answer that was not a success: `lead` says what failed, the
// status decides the advice, and the backend's own text goes into the fold.
export async function responseProblem(response: Response, lead: string): Promise<ProblemError> {
  const detail = await responseDetail(response);
  const raw = `${response.status}${response.statusText ? ` ${response.statusText}` : ""}${detail ? `: ${detail}` : ""}`;
  return new ProblemError(`${lead} ${advice(response.status)}`, raw);
}

// A request that never got an answer: the browser names it in its own words
// ("Load failed", "Failed to fetch", "NetworkError when attempting...").
export function isNetworkFailure(error: unknown): boolean {
  return error instanceof TypeError || /load failed|failed to fetch|networkerror|network error/i.test(errorText(error));
}

export const HUB_UNREACHABLE = "Can't reach the model hub. Check your network connection.";

// The public model hub, asked directly by the page.
export function hubProblem(error: unknown): Problem {
  if (isNetworkFailure(error)) return { message: t(HUB_UNREACHABLE), details: errorText(error) };
  return { message: t("The model hub could not answer. Try again later."), details: errorText(error) };
}

// The port a backend's output says another program already holds, when it
// says so ("Address already in use", errno 98).
export function portInUse(lines: readonly string[], fallbackPort: number): number | null {
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i];
    if (!/address already in use|errno 98\b/i.test(line)) continue;
    const port = /(?:port\s*|:|,\s*)(\d{2,5})\b(?![.\d])/i.exec(line);
    const number = port ? Number(port[1]) : NaN;
    return number >= 1 && number <= 65535 ? number : fallbackPort;
  }
  return null;
}
