import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { fakeShell, settle } from "../testing";
import {
  MICROPHONE_BLOCKED_BROWSER,
  MICROPHONE_BLOCKED_DESKTOP,
  MICROPHONE_MISSING,
  MicrophoneAccess,
  requestMicrophoneAccess,
  type MediaAccess,
} from "./microphone";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function device(label: string, kind: MediaDeviceKind = "audioinput"): MediaDeviceInfo {
  return { deviceId: label ? `id-${label}` : "", groupId: "", kind, label, toJSON: () => ({}) };
}

// A stand-in for the page's media devices that records, with the shell,
// what happened in which order.
function fakeMedia(log: string[], answer: "grant" | DOMException["name"], devices: MediaDeviceInfo[][]) {
  const stops: number[] = [];
  let reads = 0;
  const media: MediaAccess = {
    getUserMedia: async (constraints) => {
      log.push(`getUserMedia ${JSON.stringify(constraints)}`);
      if (answer !== "grant") throw new DOMException("refused", answer);
      const track = (n: number) => ({ stop: () => stops.push(n) });
      return { getTracks: () => [track(1), track(2)] } as unknown as MediaStream;
    },
    enumerateDevices: async () => {
      log.push("enumerateDevices");
      return devices[Math.min(reads++, devices.length - 1)];
    },
  };
  return { media, stops };
}

describe("microphone access from the voice settings", () => {
  it.each([
    ["in the shell", true, "grant", { ok: true, inputs: ["Headset"] }],
    ["in the shell, refused", true, "NotAllowedError", { ok: false, message: MICROPHONE_BLOCKED_DESKTOP }],
    ["in the shell, refused by the engine's security", true, "SecurityError", { ok: false, message: MICROPHONE_BLOCKED_DESKTOP }],
    ["in the shell, without a device", true, "NotFoundError", { ok: false, message: MICROPHONE_MISSING }],
    ["in a browser, refused", false, "NotAllowedError", { ok: false, message: MICROPHONE_BLOCKED_BROWSER }],
    ["in a browser", false, "grant", { ok: true, inputs: ["Headset"] }],
  ] as const)("%s", async (_where, inShell, answer, expected) => {
    const log: string[] = [];
    const shell = fakeShell({ reset_microphone_permission: () => void log.push("reset_microphone_permission") });
    const { media, stops } = fakeMedia(log, answer, [[device("Headset"), device("Speakers", "audiooutput")]]);
    const result = await requestMicrophoneAccess(inShell ? shell : null, media);
    expect(result.ok ? { ok: true, inputs: result.inputs.map((d) => d.label) } : result).toEqual(expected);
    const asked = ['getUserMedia {"audio":true}'];
    expect(log).toEqual([
      ...(inShell ? ["reset_microphone_permission"] : []),
      ...asked,
      ...(answer === "grant" ? ["enumerateDevices"] : []),
    ]);
    expect(stops).toEqual(answer === "grant" ? [1, 2] : []);
  });

  it("still asks for audio when the shell's reset fails, and only logs that failure", async () => {
    const warned = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const log: string[] = [];
    const shell = fakeShell({
      reset_microphone_permission: () => {
        throw "the microphone reset did not answer in time";
      },
    });
    const { media, stops } = fakeMedia(log, "grant", [[device("Headset")]]);
    const result = await requestMicrophoneAccess(shell, media);
    expect(result.ok).toBe(true);
    expect(stops).toEqual([1, 2]);
    expect(warned).toHaveBeenCalledWith("Could not reset the microphone permission:", "the microphone reset did not answer in time");
  });

  it("a page without media devices shows the blocked message of where it runs", async () => {
    expect(await requestMicrophoneAccess(null, undefined)).toEqual({ ok: false, message: MICROPHONE_BLOCKED_BROWSER });
    const shell = fakeShell({ reset_microphone_permission: null });
    expect(await requestMicrophoneAccess(shell, undefined)).toEqual({ ok: false, message: MICROPHONE_BLOCKED_DESKTOP });
    expect(shell.calls).toEqual(["reset_microphone_permission"]);
  });

  it("the button names the microphones after access is granted and shows a refusal", async () => {
    const log: string[] = [];
    const shell = fakeShell({ reset_microphone_permission: null });
    // Before access the devices carry no names; after it they do.
    const granted = fakeMedia(log, "grant", [[device("")], [device("USB microphone"), device("Webcam")]]);
    render(<MicrophoneAccess shell={shell} media={granted.media} />);
    await act(settle);
    expect(screen.getByRole("list", { name: "Microphones" }).textContent).toBe("Microphone 1");
    fireEvent.click(screen.getByRole("button", { name: "Allow microphone access" }));
    await act(settle);
    expect(screen.getByRole("list", { name: "Microphones" }).textContent).toBe("USB microphoneWebcam");
    cleanup();

    const refused = fakeMedia([], "NotAllowedError", [[]]);
    render(<MicrophoneAccess shell={shell} media={refused.media} />);
    fireEvent.click(screen.getByRole("button", { name: "Allow microphone access" }));
    await act(settle);
    expect(screen.getByRole("alert").textContent).toBe(MICROPHONE_BLOCKED_DESKTOP);
  });
});
