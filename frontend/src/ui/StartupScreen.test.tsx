import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { readHeartbeat } from "../backend/controller";
import { memoryRouter } from "../router";
import { createServices, ServicesContext } from "../services";
import { memoryStore } from "../storage";
import { fakeShell, settle, type Reply } from "../testing";
import { StartupScreen } from "./StartupScreen";

afterEach(cleanup);

async function startup(replies: Record<string, Reply>) {
  const shell = fakeShell({ set_tray_server_status: null, windows_long_paths_status: "enabled", ...replies });
  const services = createServices({
    insideShell: true,
    shell,
    router: memoryRouter("/"),
    local: memoryStore(),
    session: memoryStore(),
  });
  render(
    <ServicesContext.Provider value={services}>
      <StartupScreen />
    </ServicesContext.Provider>,
  );
  await act(() => services.backend.start());
  await act(settle);
  return { shell, services };
}

const heading = () => screen.getByRole("heading", { level: 1 }).textContent;

describe("the install screen", () => {
  it("keeps the phase by step index and shows the step's own text, its latest detail and the download a silence is about", async () => {
    const { shell } = await startup({
      desktop_preflight: { disposition: "not_installed" },
      quarno_install_location: { path: "/h/q", is_default: true, can_change: false },
      start_install: () => new Promise(() => {}),
    });
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await act(settle);
    expect(heading()).toBe("Preparing the install…");

    const steps: Array<[string, string]> = [
      ["Checking your system", "Preparing the install…"],
      ["Creating the Python environment", "Preparing the install…"],
      ["Downloading PyTorch", "Downloading components…"],
    ];
    for (const [step, phase] of steps) {
      act(() => {
        shell.emit("install-step", step);
        shell.emit("install-progress", `[TAURI:STEP] ${step}`);
      });
      expect(heading()).toBe(phase);
      expect(screen.getByText(step, { selector: ".install-step" })).toBeTruthy();
    }
    act(() => {
      shell.emit("install-progress-detail", "torch 2.4 (812 MB)");
      shell.emit("install-progress", "[TAURI:PROGRESS] torch 2.4 (812 MB)");
    });
    expect(screen.getByText("torch 2.4 (812 MB)", { selector: ".install-detail" })).toBeTruthy();

    // Five silent minutes: the shell's heartbeat names the download.
    act(() => shell.emit("install-progress", 'downloading torch-2.4.whl (812 MB) during "Downloading PyTorch" -- 5 min so far'));
    expect(screen.getByTestId("current-download").textContent).toBe("Downloading torch-2.4.whl (812 MB)");
    expect(screen.getByText("Still working — 5 min so far")).toBeTruthy();
    act(() => shell.emit("install-progress", "still working -- 10 min so far"));
    expect(screen.queryByTestId("current-download")).toBeNull();

    // A repeated step text is no new step.
    act(() => shell.emit("install-step", "Downloading PyTorch"));
    expect(heading()).toBe("Downloading components…");
    act(() => shell.emit("install-step", "Installing packages"));
    expect(heading()).toBe("Downloading components…");
    act(() => shell.emit("install-step", "Installing the server"));
    expect(heading()).toBe("Installing components…");

    // The output shows what the markers carry, not the markers.
    const output = document.querySelector(".output pre")!.textContent!;
    expect(output).toContain("Checking your system\nCreating the Python environment");
    expect(output).not.toContain("[TAURI:");
  });

  it.each([
    ['downloading cuda.tar (2.1 GB) during "GPU" -- 1 h 30 min so far', { download: "cuda.tar (2.1 GB)", elapsed: "1 h 30 min" }],
    ["downloading a.whl (3 MB) -- 5 min so far", { download: "a.whl (3 MB)", elapsed: "5 min" }],
    ['still working during "Building llama.cpp" -- 12 h so far', { download: null, elapsed: "12 h" }],
    ["Downloading torch", null],
    ["[TAURI:STEP] downloading x (1) -- 5 min so far", null],
  ])("reads the shell's heartbeat %j", (line, beat) => {
    expect(readHeartbeat(line)).toEqual(beat);
  });
});

describe("failures in plain words", () => {
  it("a backend that stopped after it had run says so, keeps the status text and offers Retry", async () => {
    const { shell } = await startup({ desktop_preflight: { disposition: "owned_ready", port: 8890 } });
    act(() => shell.emit("server-crashed"));
    expect(heading()).toBe("Zelvo's server stopped");
    expect(screen.getByRole("alert").textContent).toBe("Server stopped unexpectedly");
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });

  it("a backend that never came up is a failed start, and a port another program holds is named", async () => {
    const { shell } = await startup({
      desktop_preflight: { disposition: "managed_ready" },
      start_managed_server: null,
    });
    act(() => {
      shell.emit("server-log", "INFO:     Started server process [4242]");
      shell.emit(
        "server-log",
        "ERROR:    [Errno 98] error while attempting to bind on address ('127.0.0.1', 8888): address already in use",
      );
      shell.emit("server-crashed");
    });
    expect(heading()).toBe("Zelvo could not start");
    expect(screen.getByRole("alert").textContent).toBe("Server stopped unexpectedly");
    expect(document.querySelector(".failure-hint")?.textContent).toBe(
      "Port 8888 is in use by another program. Quit that program, or restart the computer, then retry.",
    );
  });
});

describe("system packages that could not be installed", () => {
  const refusal =
    "Package installation failed: Error getting authority: Error initializing authority: Could not connect: No such file or directory";
  const aptFailure = "Package installation failed: E: Unable to locate package python3-venv";
  const noPkexec =
    "Elevated install failed: the administrator tool pkexec is not installed (/usr/bin/pkexec does not exist). Install it, or run `sudo apt-get install -y python3-venv` in a terminal yourself, then try again.";

  // An install that asks for python3-venv, then "Install packages", whose
  // call the shell rejects with `reply`.
  async function refusedElevation(reply: string) {
    const { shell } = await startup({
      desktop_preflight: { disposition: "not_installed" },
      quarno_install_location: { path: "/h/q", is_default: true, can_change: false },
      start_install: () => {
        shell.emit("install-needs-elevation", ["python3-venv"]);
        return Promise.reject("NEEDS_ELEVATION");
      },
      install_system_packages: () => Promise.reject(reply),
    });
    fireEvent.click(screen.getByRole("button", { name: "Get started" }));
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Install packages" }));
    await act(settle);
    return shell;
  }

  it.each([
    ["a refused password prompt", refusal],
    ["a failed apt-get", aptFailure],
  ])("%s: says so in plain words, gives the command to run by hand and keeps the reply in the fold", async (_, reply) => {
    const shell = await refusedElevation(reply);
    expect(heading()).toBe("The install did not finish");
    expect(screen.getByRole("alert").querySelector("p")?.textContent).toBe("The system packages were not installed.");
    expect(screen.getByText(/run this command in a terminal, then press Retry install/)).toBeTruthy();
    expect(screen.getByTestId("by-hand-command").textContent).toBe("sudo apt-get install -y python3-venv");
    expect(screen.getByRole("alert").querySelector("details pre")?.textContent).toBe(reply);

    // Retry install runs the install again.
    fireEvent.click(screen.getByRole("button", { name: "Retry install" }));
    await act(settle);
    expect(shell.argsOf("start_install")).toHaveLength(2);
  });

  it("a reply that names its own command gets none added, and shows in the open", async () => {
    await refusedElevation(noPkexec);
    expect(screen.getByRole("alert").textContent).toBe("The system packages were not installed.");
    expect(screen.queryByTestId("by-hand-command")).toBeNull();
    expect(document.querySelector(".failure-hint")?.textContent).toBe(noPkexec);
    expect(screen.getByRole("button", { name: "Retry install" })).toBeTruthy();
  });
});
