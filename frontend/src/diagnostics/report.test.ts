import { describe, expect, it } from "vitest";

import { fakeShell } from "../testing";
import { collectDiagnostics, copyText, degradedReport, redact } from "./report";

describe("redact", () => {
  it.each([
    ["colour codes", "\x1b[31mERROR\x1b[0m done", "ERROR done"],
    [
      "a private key block",
      "a\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----\nb",
      "a\n<redacted-private-key>\nb",
    ],
    [
      "credentials in a URL",
      "proxy https://bob:pa55@proxy.example:8080/x",
      "proxy https://<redacted>@proxy.example:8080/x",
    ],
    ["an authorization header", "Authorization: Bearer eyJhbGciOi.x.y next", "Authorization: Bearer <redacted> next"],
    ["a model-hub token", "token hf_abcdefghijklmnopqrstuvwxyz0123 used", "token hf_<redacted> used"],
    ["a source-host token", "ghp_0123456789abcdefghijABCDEFGHIJ", "ghp_<redacted>"],
    ["an API key", "key sk-proj0123456789abcdefghij", "key sk-<redacted>"],
    ["a short sk- word stays", "the task-sk-1 label", "the task-sk-1 label"],
    ["a cookie", "Cookie: session=abc; theme=dark", "Cookie: <redacted>"],
    [
      "NAME=value secrets",
      "HF_TOKEN=abc123 DB_PASSWORD='x y' MODE=fast",
      "HF_TOKEN=<redacted> DB_PASSWORD=<redacted> MODE=fast",
    ],
    ["the quarno home", "/home/ana/.zelvo-ai/quarno/logs/a.log", "<quarno_home>/logs/a.log"],
    ["another home folder", "/home/ana/models/x.gguf", "$HOME/models/x.gguf"],
    ["a Windows profile", "C:\\Users\\ana\\x", "%USERPROFILE%\\x"],
    ["an e-mail address", "contact ana.lee+z@example.org now", "contact <redacted-email> now"],
  ])("%s", (_name, input, output) => {
    expect(redact(input)).toBe(output);
  });
});

const snapshot = {
  status: "install-error",
  error: "pip failed for /home/ana/.zelvo-ai/quarno",
  currentStepIndex: 3,
  progressDetail: "Installing torch",
  elevationPackages: ["libgl1", "cmake"],
  lastUiLogLines: Array.from({ length: 250 }, (_, i) => `line ${i} HF_TOKEN=secret${i}`),
  flow: "install",
};

describe("the degraded report", () => {
  it("holds bounded interface state in a fixed shape", () => {
    const report = degradedReport(
      snapshot,
      "Command collect_support_diagnostics not found",
      new Date("2026-01-02T03:04:05Z"),
    );
    const lines = report.split("\n");
    expect(lines.slice(0, 13)).toEqual([
      "DEGRADED FRONTEND-ONLY DIAGNOSTICS",
      "DEGRADED_FRONTEND_ONLY=true",
      "createdAt=2026-01-02T03:04:05.000Z",
      "reason=collect_support_diagnostics invoke failed",
      "invokeError=Command collect_support_diagnostics not found",
      "status=install-error",
      "flow=install",
      "error=pip failed for /home/ana/.zelvo-ai/quarno",
      "currentStepIndex=3",
      "progressDetail=Installing torch",
      "elevationPackages=libgl1,cmake",
      "updatePhase=",
      "updateProgress=",
    ]);
    expect(lines[14]).toBe("lastUiLogLines:");
    expect(lines[15]).toBe("line 50 HF_TOKEN=secret50");
    expect(lines.filter((l) => l.startsWith("line "))).toHaveLength(200);
    expect(lines.at(-2)).toBe("redaction=frontend_minimal_js_redaction_applied");
  });

  it("outside the shell is always what the copy button gets, cleaned", async () => {
    const report = await collectDiagnostics(null, snapshot);
    expect(report.startsWith("DEGRADED FRONTEND-ONLY DIAGNOSTICS\n")).toBe(true);
    expect(report).not.toContain("secret");
    expect(report).toContain("error=pip failed for <quarno_home>");
  });

  it("inside the shell the shell's report is used, and cleaned too", async () => {
    const shell = fakeShell({ collect_support_diagnostics: "report for ana@example.org" });
    await expect(collectDiagnostics(shell, snapshot)).resolves.toBe("report for <redacted-email>");
    expect(shell.argsOf("collect_support_diagnostics")).toEqual([{ snapshot }]);
    shell.reply("collect_support_diagnostics", () => Promise.reject("no diagnostics state"));
    await expect(collectDiagnostics(shell, snapshot)).resolves.toContain("invokeError=no diagnostics state");
  });
});

describe("copyText", () => {
  it("uses the shell's clipboard first", async () => {
    const shell = fakeShell({ "plugin:clipboard-manager|write_text": null });
    await expect(copyText(shell, "report")).resolves.toBe(true);
    expect(shell.argsOf("plugin:clipboard-manager|write_text")).toEqual([{ text: "report" }]);
  });
});
