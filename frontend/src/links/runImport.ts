import { accountKey, currentAccount } from "../auth/account";
import type { Services } from "../services";
import { readVersioned, writeVersioned, type KeyValueStore } from "../storage";
import type { RunConfigValue, RunSettings } from "./runConfig";

// A shared run-settings link waiting for the user: nothing is loaded or
// run until the review is confirmed. One import at a time; a newer link
// replaces it.

export const RUN_IMPORT_CANCELLED = "Run settings import cancelled";
export const RUN_IMPORT_SESSION_ENDED =
  "Your session ended before the settings were imported. Reopen the link to try again.";
export const RUN_REVIEW_HINT = "Review before loading.";
export const RUN_MISSING_MODEL =
  "This link contains settings without a model. Enter a Hugging Face GGUF model ID, a local GGUF path on the machine running Zelvo, or an Ollama reference to review the settings with that model.";
export const RUN_NO_GGUF = "This model has no GGUF files. Shared run settings apply only to GGUF models.";
export const RUN_VARIANT_MISSING =
  "The shared GGUF variant is unavailable for this model. Ask the sender for an updated link.";

export interface PendingRunImport {
  id: number;
  value: RunConfigValue;
  // Web-form links: the import replaces the history entry it navigates to.
  replaceEntry: boolean;
}

export class RunImports {
  private pending: PendingRunImport | null = null;
  private next = 1;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly toasts: Pick<Services["toasts"], "show">) {}

  get = (): PendingRunImport | null => this.pending;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private changed(pending: PendingRunImport | null): void {
    this.pending = pending;
    for (const fn of [...this.listeners]) fn();
  }

  start(value: RunConfigValue, replaceEntry = false): PendingRunImport {
    const pending = { id: this.next++, value, replaceEntry };
    this.changed(pending);
    return pending;
  }

  // Ends the import without applying it; `reason` is told to the user.
  cancel(reason?: string): void {
    if (!this.pending) return;
    this.changed(null);
    if (reason) this.toasts.show(RUN_IMPORT_CANCELLED, reason);
  }

  // Applied: the import is over.
  finish(id: number): boolean {
    if (this.pending?.id !== id) return false;
    this.changed(null);
    return true;
  }
}

const runImports = new WeakMap<object, RunImports>();

export function runImportsFor(s: Pick<Services, "toasts" | "auth">): RunImports {
  let imports = runImports.get(s);
  if (!imports) {
    const created = new RunImports(s.toasts);
    imports = created;
    runImports.set(s, created);
    // The review belongs to the signed-in session.
    s.auth.subscribe(() => {
      if (created.get() && s.auth.accessToken() === null) created.cancel(RUN_IMPORT_SESSION_ENDED);
    });
  }
  return imports;
}

// ---- the models' run settings -------------------------------------------------

export const MODEL_CONFIGS_KEY = "zelvo_model_configs";
const MODEL_CONFIGS_VERSION = 1;

export type ModelConfigs = Record<string, RunSettings>;

export function loadModelConfigs(local: KeyValueStore): ModelConfigs {
  const stored = readVersioned<ModelConfigs>(local, accountKey(MODEL_CONFIGS_KEY, currentAccount(local)), MODEL_CONFIGS_VERSION, {});
  return stored && typeof stored === "object" ? stored : {};
}

function sameGpus(a: unknown, b: unknown): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

// The model's settings with the shared values in place. A GPU split made for
// another selection of GPUs, or for layers the shell now places itself, no
// longer fits: it goes.
export function applySharedSettings(existing: RunSettings, shared: RunSettings): RunSettings {
  const next: RunSettings = { ...existing, ...shared };
  const gpusChanged =
    ("selectedGpuIds" in shared && !sameGpus(existing.selectedGpuIds, shared.selectedGpuIds)) ||
    ("selectedGpuIndexKind" in shared && existing.selectedGpuIndexKind !== shared.selectedGpuIndexKind);
  if (gpusChanged || next.gpuMemoryMode === "auto" || next.gpuLayers === -1) delete next.tensorSplit;
  return next;
}

export function saveSharedSettings(local: KeyValueStore, model: string, shared: RunSettings): RunSettings {
  const configs = loadModelConfigs(local);
  const next = applySharedSettings(configs[model] ?? {}, shared);
  writeVersioned(local, accountKey(MODEL_CONFIGS_KEY, currentAccount(local)), MODEL_CONFIGS_VERSION, {
    ...configs,
    [model]: next,
  });
  return next;
}
