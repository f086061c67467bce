import { errorText, type ShellApi } from "../shell";

// The support report behind the copy-diagnostics buttons. The shell builds
// the full report; when it cannot, the page builds a short one of its own
// from what it holds. Either is cleaned of secrets and personal paths
// before anyone sees it.

export interface SupportSnapshot {
  status: string;
  error: string | null;
  lastUiLogLines: string[];
  flow: string;
  currentStepIndex?: number;
  progressDetail?: string | null;
  elevationPackages?: string[];
  updatePhase?: string | null;
  updateProgress?: number | null;
}

const DEGRADED_LINES = 200;

type Rule = [RegExp, string | ((...groups: string[]) => string)];

// Order matters: whole blocks and credentials first, then the narrower
// token shapes, then paths and addresses.
const RULES: Rule[] = [
  [/\x1b\[[0-9;?]*[ -/]*[@-~]/g, ""],
  [/-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z0-9 ]*PRIVATE KEY-----/g, "<redacted-private-key>"],
  [/\b([a-z][a-z0-9+.-]*:\/\/)[^\s/@]+@/gi, "$1<redacted>@"],
  [
    /\b(authorization\s*[:=]\s*)(?:(bearer|basic|token)\s+)?[^\s,;'"]+/gi,
    (_m, head: string, scheme?: string) => `${head}${scheme ? `${scheme} ` : ""}<redacted>`,
  ],
  [/\b(hf_|ghp_|github_pat_|sk-)[A-Za-z0-9_-]{20,}/g, "$1<redacted>"],
  [/\b((?:set-)?cookie\s*[:=]\s*)[^\r\n]+/gi, "$1<redacted>"],
  [/\b([A-Za-z0-9_]*(?:TOKEN|KEY|SECRET|PASSWORD)[A-Za-z0-9_]*)=("[^"]*"|'[^']*'|[^\s,;]+)/gi, "$1=<redacted>"],
  [/(?:\/home\/[^/\s]+|\/root|[A-Za-z]:\\Users\\[^\\\s]+)([/\\])\.zelvo-ai\1quarno/g, "<quarno_home>"],
  [/\/home\/[^/\s]+/g, "$HOME"],
  [/[A-Za-z]:\\Users\\[^\\\s]+/g, "%USERPROFILE%"],
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, "<redacted-email>"],
];

export function redact(text: string): string {
  let out = text;
  for (const [pattern, replacement] of RULES) {
    out = typeof replacement === "string" ? out.replace(pattern, replacement) : out.replace(pattern, replacement);
  }
  return out;
}

export function degradedReport(snapshot: SupportSnapshot, invokeError: string, now: Date = new Date()): string {
  const lines = snapshot.lastUiLogLines.slice(-DEGRADED_LINES);
  return [
    "DEGRADED FRONTEND-ONLY DIAGNOSTICS",
    "DEGRADED_FRONTEND_ONLY=true",
    `createdAt=${now.toISOString()}`,
    "reason=collect_support_diagnostics invoke failed",
    `invokeError=${invokeError}`,
    `status=${snapshot.status}`,
    `flow=${snapshot.flow}`,
    `error=${snapshot.error ?? ""}`,
    `currentStepIndex=${snapshot.currentStepIndex ?? ""}`,
    `progressDetail=${snapshot.progressDetail ?? ""}`,
    `elevationPackages=${(snapshot.elevationPackages ?? []).join(",")}`,
    `updatePhase=${snapshot.updatePhase ?? ""}`,
    `updateProgress=${snapshot.updateProgress ?? ""}`,
    "",
    "lastUiLogLines:",
    ...lines,
    "",
    "redaction=frontend_minimal_js_redaction_applied",
    "collectionWarnings=the desktop diagnostics command was unavailable; this report holds only bounded interface state and log lines",
  ].join("\n");
}

// The report text, cleaned: the shell's when it answers, else the page's own.
export async function collectDiagnostics(shell: ShellApi | null, snapshot: SupportSnapshot): Promise<string> {
  let report: string;
  if (!shell) {
    report = degradedReport(snapshot, "not running inside the Zelvo desktop app");
  } else {
    try {
      report = String(await shell.invoke<string>("collect_support_diagnostics", { snapshot }));
    } catch (error) {
      report = degradedReport(snapshot, errorText(error));
    }
  }
  return redact(report);
}

// Copies text through the shell's clipboard first, then the page's.
export async function copyText(shell: ShellApi | null, text: string): Promise<boolean> {
  if (shell) {
    try {
      await shell.invoke("plugin:clipboard-manager|write_text", { text });
      return true;
    } catch {
      // The page's own clipboard is the second choice.
    }
  }
  if (!navigator.clipboard?.writeText) return false;
  await navigator.clipboard.writeText(text);
  return true;
}
