// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { fakeShell } from "../testing";
import { FileHandOff } from "./fileHandOff";

describe("handing shown files to other applications", () => {
  it("copies a file once per name, and copies it again once when a use finds the copy gone", async () => {
    let copies = 0;
    let opens = 0;
    const shell = fakeShell({
      browser_file_local_copy: () => ({ id: `c${++copies}`, path: `/tmp/c${copies}` }),
      browser_file_path: (a: { id: string }) => `/tmp/${a.id}`,
      browser_file_open: (a: { id: string }) => {
        // The first copy was cleaned away before the second use.
        if (++opens === 1 && a.id === "c1") throw "The file is no longer available.";
        return null;
      },
    });
    const files = new FileHandOff(shell);
    const file = new Blob(["hello"], { type: "text/plain" });
    expect(await files.path(file, "a.txt")).toBe("/tmp/c1");
    await files.open(file, "a.txt", null);
    expect(shell.argsOf("browser_file_open")).toEqual([
      { id: "c1", with: null },
      { id: "c2", with: null },
    ]);
    expect(await files.path(file, "a.txt")).toBe("/tmp/c2");
    // Another name is another copy, sent with its name.
    await files.path(file, "b.txt");
    const sent = shell.invocations.filter((i) => i.command === "browser_file_local_copy");
    expect(sent).toHaveLength(3);
    expect(new TextDecoder().decode(sent[0].body!)).toBe("hello");
    expect(atob(sent[2].headers["x-zelvo-default-name"])).toBe("b.txt");
  });

  it("gives up after the second copy fails too", async () => {
    const shell = fakeShell({
      browser_file_local_copy: { id: "c", path: "/tmp/c" },
      browser_file_reveal: () => {
        throw "gone";
      },
    });
    await expect(new FileHandOff(shell).reveal(new Blob(["x"]), "x.sh")).rejects.toBe("gone");
    expect(shell.calls).toEqual(["browser_file_local_copy", "browser_file_reveal", "browser_file_local_copy", "browser_file_reveal"]);
  });
});
