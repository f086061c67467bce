import type { Services } from "../services";
import { DeepLinkHandler } from "./deepLinks";

export const RUN_IMPORT_FAILED = "Could not open shared run settings";
export const RUN_IMPORT_RETRY = "Reopen the link to try again.";

// The intake of "zelvo:" links for one page load, inside the shell only.
// Returns the clean-up for an effect; a clean-up that comes before the
// listener is in place still removes it once it is.
export function startDeepLinks(s: Pick<Services, "shell" | "router" | "session" | "toasts">): () => void {
  if (!s.shell) return () => undefined;
  let handler: DeepLinkHandler;
  const importRunLink = (address: string) => {
    import("./runConfig").then(
      ({ parseRunConfigLink }) => {
        const result = parseRunConfigLink(address);
        if (result.kind === "invalid") s.toasts.show(RUN_IMPORT_FAILED, result.error);
      },
      () => {
        s.toasts.show(RUN_IMPORT_FAILED, RUN_IMPORT_RETRY);
        handler.runDedup.clear();
      },
    );
  };
  handler = new DeepLinkHandler(
    s.shell,
    { navigate: (to) => s.router.navigate(to), importRunLink, cancelRunImport: () => undefined },
    { session: s.session },
  );
  let stop: (() => void) | null = null;
  let cancelled = false;
  void handler.start().then((unlisten) => {
    if (cancelled) unlisten();
    else stop = unlisten;
  });
  return () => {
    cancelled = true;
    stop?.();
  };
}
