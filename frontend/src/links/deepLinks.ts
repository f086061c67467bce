import type { ShellApi, Unlisten } from "../shell";
import type { KeyValueStore } from "../storage";
import { LinkDedup, hubLinkKey, parseHubLink } from "./hubLink";
import { isRunConfigLink } from "./runConfig";

// What the page does with the "zelvo:" addresses the shell hands over: at
// launch, and each time a second launch forwards one.

export const DEEP_LINK_EVENT = "deep-link://new-url";
export const DEEP_LINK_CURRENT = "plugin:deep-link|get_current";
// The launch link already imported in this browser session: a reload of
// the page must not import it again.
export const HANDLED_RUN_LINK_KEY = "zelvo.run-config-native-handled.v1";

export type LinkSource = "startup" | "event";

export interface DeepLinkTargets {
  // Opens the hub page with this search.
  navigate(to: string): void;
  // Starts importing a run-settings link (parsing, review, its own toasts).
  importRunLink(address: string): void;
  // Cancels a run-settings import still waiting for the user.
  cancelRunImport(): void;
}

export interface DeepLinkOptions {
  session: KeyValueStore;
  now?: () => number;
}

export class DeepLinkHandler {
  readonly hubDedup: LinkDedup;
  readonly runDedup: LinkDedup;
  private readonly session: KeyValueStore;

  constructor(
    private readonly shell: ShellApi | null,
    private readonly targets: DeepLinkTargets,
    options: DeepLinkOptions,
  ) {
    const now = options.now ?? Date.now;
    this.hubDedup = new LinkDedup(now);
    this.runDedup = new LinkDedup(now);
    this.session = options.session;
  }

  private reveal(): void {
    this.shell?.invoke("reveal_main_window").catch(() => undefined);
  }

  // "ignored", "taken" or "declined".
  private runSettings(addresses: readonly string[], source: LinkSource): "ignored" | "taken" | "declined" {
    for (let i = addresses.length - 1; i >= 0; i--) {
      const address = addresses[i];
      if (!/^zelvo:/i.test(address)) continue;
      if (!isRunConfigLink(address)) {
        if (parseHubLink(address)) {
          this.targets.cancelRunImport();
          this.runDedup.clear();
          return "declined";
        }
        continue;
      }
      if (source === "startup" && this.session.get(HANDLED_RUN_LINK_KEY) === address) return "ignored";
      this.session.set(HANDLED_RUN_LINK_KEY, address);
      if (this.runDedup.accept(address) !== null) this.targets.importRunLink(address);
      return "taken";
    }
    return "declined";
  }

  // Whether the list counted as handled.
  handle(addresses: readonly string[], source: LinkSource): boolean {
    const run = this.runSettings(addresses, source);
    if (run === "ignored") return true;
    if (run === "taken") {
      this.hubDedup.clear();
      this.reveal();
      return true;
    }
    let chosen: { model: string; file?: string; intent: number } | null = null;
    let anyValid = false;
    for (const address of addresses) {
      const link = parseHubLink(address);
      if (!link) continue;
      anyValid = true;
      const intent = this.hubDedup.accept(hubLinkKey(link));
      if (intent !== null) chosen = { ...link, intent };
    }
    if (!chosen) return anyValid;
    this.reveal();
    const search = new URLSearchParams({ tab: "discover", kind: "models", model: chosen.model });
    if (chosen.file !== undefined) search.set("file", chosen.file);
    search.set("intent", String(chosen.intent));
    this.targets.navigate(`/hub?${search.toString()}`);
    return true;
  }

  // Listens first, then asks for the launch's own addresses; those are
  // handled only when no event came in between. Resolves to the function
  // that stops listening.
  async start(): Promise<Unlisten> {
    const shell = this.shell;
    if (!shell) return () => undefined;
    let stopped = false;
    let eventSeen = false;
    let unlisten: Unlisten;
    try {
      unlisten = await Promise.resolve(
        shell.listen<unknown>(DEEP_LINK_EVENT, (event) => {
          if (stopped) return;
          eventSeen = true;
          if (Array.isArray(event.payload)) this.handle(event.payload.filter((a) => typeof a === "string"), "event");
        }),
      );
    } catch {
      // Without the plugin links stay unhandled; that is not an error.
      return () => undefined;
    }
    try {
      const current = await shell.invoke<unknown>(DEEP_LINK_CURRENT);
      if (!stopped && !eventSeen && Array.isArray(current) && current.length > 0) {
        this.handle(current.filter((a) => typeof a === "string"), "startup");
      }
    } catch {
      // As above.
    }
    return () => {
      stopped = true;
      unlisten();
    };
  }
}
