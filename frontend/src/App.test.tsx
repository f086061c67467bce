import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { App } from "./App";
import { SHELL_EVENTS } from "./events";
import { fakeShell } from "./testing";

const ready = { was_launched_hidden: false, "plugin:window|show": null, renderer_ready: null };
const immediate = (cb: () => void) => cb();

afterEach(cleanup);

describe("App", () => {
  it("in a browser calls nothing and shows no shell parts", () => {
    render(<App insideShell={false} shell={null} />);
    expect(screen.getByTestId("where").textContent).toBe("Running in a browser.");
    expect(screen.queryByTestId("backend")).toBeNull();
  });

  it("listens to every shell event before it reveals the window", async () => {
    const shell = fakeShell(ready);
    render(<App insideShell shell={shell} schedule={immediate} />);
    await act(async () => {});
    for (const name of SHELL_EVENTS) expect(shell.listenerCount(name)).toBe(1);
    expect(shell.calls).toEqual(["was_launched_hidden", "plugin:window|show", "renderer_ready"]);
  });

  it("follows the backend port and lists events, payloads intact", async () => {
    const shell = fakeShell(ready);
    render(<App insideShell shell={shell} schedule={immediate} />);
    await act(async () => {});
    expect(screen.getByTestId("backend").textContent).toBe("Waiting for the backend to report its port.");

    act(() => {
      shell.emit("server-port", 8890);
      shell.emit("server-log", 'quote " and </script> and \u2028 stay');
      shell.emit("install-failed", { message: "disk full", diskFull: true });
    });
    expect(screen.getByTestId("backend").textContent).toBe("Backend at http://127.0.0.1:8890.");
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual([
      "server-port: 8890",
      'server-log: quote " and </script> and \u2028 stay',
      'install-failed: {"message":"disk full","diskFull":true}',
    ]);
  });

  it("shows a failed registration, drops the listeners it made and still reveals the window", async () => {
    const shell = fakeShell(ready, { failListen: "install-step" });
    render(<App insideShell shell={shell} schedule={immediate} />);
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe("cannot listen to install-step");
    expect(shell.listenerCount()).toBe(0);
    expect(shell.calls).toContain("plugin:window|show");
  });

  it("stops listening when it goes away", async () => {
    const shell = fakeShell(ready);
    const view = render(<App insideShell shell={shell} schedule={immediate} />);
    await act(async () => {});
    expect(shell.listenerCount()).toBe(SHELL_EVENTS.length);
    view.unmount();
    expect(shell.listenerCount()).toBe(0);
  });
});
