import { useEffect, useState } from "react";

import { t } from "../i18n";
import type { ShellApi } from "../shell";

// The voice settings' microphone access. The main window's web view is
// granted the microphone by the shell; what can still stand in the way is
// the system (no device, a sound server or privacy setting), so the desktop
// says that instead of pointing at a browser's site settings.

export const MICROPHONE_BLOCKED_DESKTOP =
  "Zelvo can't use the microphone. Check that one is connected and that your system's sound and privacy settings let Zelvo use it, then try again.";
export const MICROPHONE_BLOCKED_BROWSER =
  "This browser blocked the microphone. Allow it in the site settings for this page, then try again.";
export const MICROPHONE_MISSING = "No microphone was found. Connect one, then try again.";

export type MediaAccess = Pick<MediaDevices, "getUserMedia" | "enumerateDevices">;

export type MicrophoneAnswer = { ok: true; inputs: MediaDeviceInfo[] } | { ok: false; message: string };

async function audioInputs(media: MediaAccess): Promise<MediaDeviceInfo[]> {
  try {
    return (await media.enumerateDevices()).filter((d) => d.kind === "audioinput");
  } catch {
    return [];
  }
}

function errorName(error: unknown): string {
  return typeof error === "object" && error !== null && "name" in error ? String((error as { name: unknown }).name) : "";
}

// Asks for the microphone once: in the shell the stored decision for this
// page is forgotten first (a failure there only goes to the console), then
// the page asks for audio and stops the tracks at once (nothing records),
// and reads the device list again, which now carries the devices' names.
export async function requestMicrophoneAccess(
  shell: Pick<ShellApi, "invoke"> | null,
  media: MediaAccess | undefined,
): Promise<MicrophoneAnswer> {
  if (shell) {
    await shell.invoke("reset_microphone_permission").catch((error: unknown) => {
      console.warn("Could not reset the microphone permission:", error);
    });
  }
  const blocked = shell ? MICROPHONE_BLOCKED_DESKTOP : MICROPHONE_BLOCKED_BROWSER;
  if (!media) return { ok: false, message: blocked };
  try {
    const stream = await media.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
  } catch (error) {
    const name = errorName(error);
    if (name === "NotFoundError" || name === "OverconstrainedError") return { ok: false, message: MICROPHONE_MISSING };
    return { ok: false, message: blocked };
  }
  return { ok: true, inputs: await audioInputs(media) };
}

function pageMedia(): MediaAccess | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
}

export function MicrophoneAccess({
  shell,
  media = pageMedia(),
}: {
  shell: Pick<ShellApi, "invoke"> | null;
  media?: MediaAccess;
}) {
  const [inputs, setInputs] = useState<MediaDeviceInfo[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    if (media) void audioInputs(media).then((list) => live && setInputs(list));
    return () => {
      live = false;
    };
  }, [media]);
  const ask = async () => {
    setAsking(true);
    setProblem(null);
    const answer = await requestMicrophoneAccess(shell, media);
    setAsking(false);
    if (answer.ok) setInputs(answer.inputs);
    else setProblem(answer.message);
  };
  return (
    <section>
      <h3>{t("Microphone")}</h3>
      <button type="button" className="secondary" disabled={asking} onClick={() => void ask()}>
        {t("Allow microphone access")}
      </button>
      {problem && (
        <p className="problem" role="alert">
          {t(problem)}
        </p>
      )}
      {inputs && inputs.length > 0 && (
        <ul aria-label={t("Microphones")}>
          {inputs.map((d, i) => (
            <li key={d.deviceId || i}>{d.label || t("Microphone {0}", i + 1)}</li>
          ))}
        </ul>
      )}
    </section>
  );
}
