import { t } from "./i18n";
import type { ShellApi } from "./shell";

// What the page tells the shell so that quitting can warn before work is
// lost: a training run, model and dataset downloads, and a transcript that
// could not be saved.

export const TRAINING_PHASES = [
  "downloading_model",
  "downloading_dataset",
  "loading_model",
  "loading_dataset",
  "configuring",
  "training",
] as const;

export interface TrainingState {
  stopRequested: boolean;
  startInProgress: boolean;
  startRequestId: string | null;
  runRunning: boolean;
  phase: string | null;
}

export const IDLE_TRAINING: TrainingState = {
  stopRequested: false,
  startInProgress: false,
  startRequestId: null,
  runRunning: false,
  phase: null,
};

export function trainingActive(s: TrainingState): boolean {
  return (
    s.stopRequested ||
    s.startInProgress ||
    (s.startRequestId !== null && s.startRequestId.trim() !== "") ||
    s.runRunning ||
    (s.phase !== null && (TRAINING_PHASES as readonly string[]).includes(s.phase))
  );
}

export const TRANSCRIPT_PROTECTION_FAILED = "Could not update transcript close protection.";

export class ActivityFlags {
  private training: boolean | null = null;
  private downloads: boolean | null = null;
  private readonly activeDownloads = new Set<string>();
  private transcript: boolean | null = null;
  private beforeUnload: ((e: BeforeUnloadEvent) => void) | null = null;

  constructor(
    private readonly shell: ShellApi | null,
    private readonly win: Pick<Window, "addEventListener" | "removeEventListener"> = window,
  ) {}

  // Sent when watching starts and whenever the answer changes. While a run
  // is active the page also asks before it is left.
  setTraining(state: TrainingState): void {
    const active = trainingActive(state);
    if (active === this.training) return;
    this.training = active;
    this.shell?.invoke("set_training_active", { active }).catch(() => undefined);
    if (active && !this.beforeUnload) {
      this.beforeUnload = (e) => {
        e.preventDefault();
        e.returnValue = "";
      };
      this.win.addEventListener("beforeunload", this.beforeUnload);
    } else if (!active && this.beforeUnload) {
      this.win.removeEventListener("beforeunload", this.beforeUnload);
      this.beforeUnload = null;
    }
  }

  // A model or dataset download the page follows started or ended; the
  // shell hears only when the aggregate changes.
  setDownload(id: string, active: boolean): void {
    if (active) this.activeDownloads.add(id);
    else this.activeDownloads.delete(id);
    const any = this.activeDownloads.size > 0;
    if (any === this.downloads) return;
    this.downloads = any;
    this.shell?.invoke("set_renderer_activity", { kind: "downloads", active: any }).catch(() => undefined);
  }

  // A finished transcript the page failed to save: quitting must warn.
  async setUnsavedTranscript(active: boolean): Promise<string | null> {
    if (active === this.transcript) return null;
    this.transcript = active;
    if (!this.shell) return null;
    try {
      await this.shell.invoke("set_renderer_activity", { kind: "unsaved_transcript", active });
      return null;
    } catch {
      return t(TRANSCRIPT_PROTECTION_FAILED);
    }
  }
}
