import { describe, expect, it } from "vitest";

import { apiBaseForPort, currentPort, detectShell, initialApiBase } from "./shell";

describe("detectShell", () => {
  const location = (protocol: string) => ({ protocol }) as Location;

  it.each([
    ["the shell's global object", { __ZELVO__: {} as never, location: location("http:") }, true],
    ["the shell's own scheme", { location: location("zelvo-app:") }, true],
    ["an ordinary browser page", { location: location("http:") }, false],
    ["a file page", { location: location("file:") }, false],
  ])("%s", (_name, win, expected) => {
    expect(detectShell(win)).toBe(expected);
  });
});

describe("API base", () => {
  it("names no usable port inside the shell until a port is reported", () => {
    expect(initialApiBase(false)).toBe("");
    expect(initialApiBase(true)).toBe("http://127.0.0.1:0");
    expect(currentPort(initialApiBase(true))).toBeNull();
  });

  it.each([
    ["http://127.0.0.1:8888", 8888],
    ["https://127.0.0.1:1", 1],
    ["http://127.0.0.1:65535", 65535],
    ["http://127.0.0.1:65536", null],
    ["http://127.0.0.1:0", null],
    ["http://localhost:8888", null],
    ["http://127.0.0.1:8888/", null],
    ["http://127.0.0.1:", null],
    ["", null],
  ])("%s has port %s", (base, port) => {
    expect(currentPort(base)).toBe(port);
  });

  it("takes the reported port without judging it", () => {
    expect(apiBaseForPort(8890)).toBe("http://127.0.0.1:8890");
    expect(currentPort(apiBaseForPort(70000))).toBeNull();
  });
});
