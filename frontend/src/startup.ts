import { errorText, type ShellApi } from "./shell";

export type FrameScheduler = (callback: () => void) => unknown;

function nextFrame(schedule: FrameScheduler): Promise<void> {
  return new Promise((resolve) => {
    schedule(() => resolve());
  });
}

export interface RevealResult {
  shown: boolean;
  error?: string;
}

// The window starts hidden; the interface shows it once it has something to
// draw, unless the shell was launched hidden (login autostart). Two frames
// after the show, once the page has painted, it tells the shell the renderer
// is ready. A failing readiness call never stops the interface.
export async function revealMainWindow(
  shell: ShellApi,
  schedule: FrameScheduler = (cb) => window.requestAnimationFrame(() => cb()),
): Promise<RevealResult> {
  let hidden = false;
  try {
    hidden = (await shell.invoke<boolean>("was_launched_hidden")) === true;
  } catch {
    hidden = false;
  }
  if (hidden) return { shown: false };

  try {
    await shell.invoke("plugin:window|show");
  } catch (error) {
    return { shown: false, error: errorText(error) };
  }
  await nextFrame(schedule);
  await nextFrame(schedule);
  try {
    await shell.invoke("renderer_ready");
  } catch {
    // Readiness is a notice to the shell; the page goes on regardless.
  }
  return { shown: true };
}
