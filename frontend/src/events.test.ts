import { describe, expect, it } from "vitest";

import { describeEvent } from "./events";

describe("describeEvent", () => {
  it.each([
    [{ event: "server-crashed", payload: null }, "server-crashed"],
    [{ event: "install-complete", payload: undefined }, "install-complete"],
    [{ event: "server-port", payload: 8888 }, "server-port: 8888"],
    [{ event: "install-needs-elevation", payload: ["libgl1", "cmake"] }, 'install-needs-elevation: ["libgl1","cmake"]'],
    [{ event: "server-log", payload: "" }, "server-log"],
  ])("%o", (event, line) => {
    expect(describeEvent(event)).toBe(line);
  });

  it("cuts long lines to the limit with an ellipsis", () => {
    const line = describeEvent({ event: "server-log", payload: "x".repeat(500) }, 40);
    expect(line).toHaveLength(40);
    expect(line.endsWith("…")).toBe(true);
  });
});
