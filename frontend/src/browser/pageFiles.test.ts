// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { fakeShell } from "../testing";
import { isTypedLoopback, nameForContent, openTyped, savePageDownload, screenshotName } from "./pageFiles";

describe("page-produced files", () => {
  it("names screenshots with the host and local time, every run of unsafe characters one hyphen", () => {
    const at = new Date(2026, 0, 5, 7, 8, 9);
    expect(screenshotName("localhost:3000", null, at)).toBe("Screenshot localhost-3000 2026-01-05 07.08.09.png");
    expect(screenshotName(null, 'a<>b "c"', at)).toBe("Screenshot a-b -c- 2026-01-05 07.08.09.png");
    expect(screenshotName(null, null, at)).toBe("Screenshot page 2026-01-05 07.08.09.png");
  });

  it.each([
    ["tool", "application/x-msdownload", "tool.exe"],
    ["", "text/x-sh; charset=utf-8", "download.sh"],
    ["tool.bin", "application/x-msdownload", "tool.bin"],
    ["notes", "text/plain", "notes"],
  ])("%s typed %s is saved as %s", (name, type, expected) => {
    expect(nameForContent(name, type)).toBe(expected);
  });

  it("saves through the shell with the name, ask and source headers", async () => {
    const shell = fakeShell({ browser_download_save: { id: "d1", name: "a.png", marked: true } });
    await savePageDownload(shell, new Uint8Array([1, 2]), "a.png", "image/png", {
      askWhereToSave: true,
      source: "https://x.test/a.png",
    });
    expect(shell.invocations[0].headers).toEqual({
      "x-zelvo-default-name": btoa("a.png"),
      "x-zelvo-ask": "1",
      "x-zelvo-source": "https://x.test/a.png",
    });
    await savePageDownload(shell, new Uint8Array(), "b", "text/plain", { askWhereToSave: false, source: "blob:x" });
    expect(shell.invocations[1].headers).toEqual({ "x-zelvo-default-name": btoa("b"), "x-zelvo-ask": "0" });
  });
});

describe("typed loopback addresses", () => {
  it.each([
    ["http://localhost:3000/", true],
    ["https://127.1.2.3/", true],
    ["http://[::1]:8080/", true],
    ["http://128.0.0.1/", false],
    ["ftp://localhost/", false],
    ["http://localhost.evil.test/", false],
  ])("%s: %s", (address, loopback) => {
    expect(isTypedLoopback(address)).toBe(loopback);
  });

  it("grants before navigating, and closes the view with its data when the tab is gone by then", async () => {
    const shell = fakeShell({ browser_view_grant: null, browser_view_close: null });
    const log: string[] = [];
    const deps = (exists: boolean) => ({
      tabExists: () => exists,
      grant: (_t: string, origin: string) => log.push(`grant ${origin}`),
      navigate: () => log.push("navigate"),
    });
    await openTyped(shell, "t", "http://localhost:3000/app", deps(true));
    expect(log).toEqual(["grant http://localhost:3000", "navigate"]);
    await openTyped(shell, "t", "http://localhost:3000/app", deps(false));
    expect(shell.argsOf("browser_view_close")).toEqual([{ tabId: "t", forgetLocal: true }]);
    expect(shell.calls).toEqual(["browser_view_grant", "browser_view_grant", "browser_view_close"]);
  });
});
