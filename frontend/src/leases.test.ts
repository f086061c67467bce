import { describe, expect, it } from "vitest";

import { folderOf, openLogFolder, pollNativePathLeases } from "./leases";
import { fakeShell } from "./testing";

describe("folderOf", () => {
  it.each([
    ["/home/u/.zelvo-ai/quarno/logs/run.log", "/home/u/.zelvo-ai/quarno/logs"],
    ["/run.log", "/"],
    ["C:\\logs\\run.log", "C:\\logs"],
    ["C:\\run.log", "C:\\"],
    ["run.log", "run.log"],
  ])("%s -> %s", (path, folder) => {
    expect(folderOf(path)).toBe(folder);
  });

  it("opens a known log's folder, else the shell's log folder", async () => {
    const shell = fakeShell({ open_models_dir: null, open_logs_dir: null });
    await openLogFolder(shell, "/tmp/x/a.log");
    await openLogFolder(shell, null);
    expect(shell.invocations.map((i) => [i.command, i.args])).toEqual([
      ["open_models_dir", { path: "/tmp/x" }],
      ["open_logs_dir", undefined],
    ]);
  });
});

describe("pollNativePathLeases", () => {
  it("needs the backend's support and the shell's answer, and asks again until both hold", async () => {
    const health = [false, true, true];
    const usable = [false, true];
    const shell = fakeShell({ native_path_leases_usable: () => usable.shift() ?? false });
    const client = {
      request: async () =>
        new Response(JSON.stringify({ native_path_leases_supported: health.shift() ?? false }), { status: 200 }),
    };
    const waits: number[] = [];
    const ok = await pollNativePathLeases(shell, client, { sleep: async (ms) => void waits.push(ms) });
    expect(ok).toBe(true);
    expect(waits).toEqual([5_000, 5_000]);
    expect(shell.calls).toEqual(["native_path_leases_usable", "native_path_leases_usable"]);
  });

  it("gives up after its attempts", async () => {
    const shell = fakeShell({});
    const client = { request: async () => Promise.reject(new Error("down")) };
    await expect(pollNativePathLeases(shell, client, { attempts: 3, sleep: async () => {} })).resolves.toBe(false);
  });
});
