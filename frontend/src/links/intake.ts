import type { Services } from "../services";
import { DeepLinkHandler } from "./deepLinks";
import { runImportsFor } from "./runImport";

export const RUN_IMPORT_FAILED = "Could not open shared run settings";
export const RUN_IMPORT_RETRY = "Reopen the link to try again.";

// The intake of "zelvo:" links for one page load, inside the shell only.
// Returns the clean-up for an effect; a clean-up that comes before the
// listener is in place still removes it once it is.
type IntakeServices = Pick<Services, "shell" | "router" | "session" | "toasts" | "auth">;

// Parses a run-settings link and opens its review in a new chat; nothing
// is loaded or run before the user confirms there.
function importRunLink(s: IntakeServices, address: string, replaceEntry: boolean, onLoadFailure: () => void): void {
  const imports = runImportsFor(s);
  import("./runConfig").then(
    ({ parseRunConfigLink }) => {
      let result;
      try {
        result = parseRunConfigLink(address);
      } catch {
        s.toasts.show(RUN_IMPORT_FAILED, RUN_IMPORT_RETRY);
        onLoadFailure();
        return;
      }
      if (result.kind === "invalid") s.toasts.show(RUN_IMPORT_FAILED, result.error);
      if (result.kind !== "valid") return;
      imports.start(result.value, replaceEntry);
      s.router.navigate("/chat?new=1", { replace: replaceEntry });
    },
    () => {
      s.toasts.show(RUN_IMPORT_FAILED, RUN_IMPORT_RETRY);
      onLoadFailure();
    },
  );
}

// A page loaded at a web-form run-settings address (outside the shell):
// the link leaves the address bar and is imported once.
export function startWebRunLink(s: IntakeServices, win: Pick<Window, "location" | "history"> = window): void {
  if (s.shell) return;
  const { href, hash, search, pathname } = win.location;
  if (!(hash === "#run" || hash.startsWith("#run?"))) return;
  const params = new URLSearchParams(search);
  if (params.get("run") !== "1") return;
  params.delete("run");
  const rest = params.toString();
  win.history.replaceState(null, "", `${pathname}${rest ? `?${rest}` : ""}`);
  importRunLink(s, href, true, () => undefined);
}

const webLinkChecked = new WeakSet<object>();

export function startDeepLinks(s: IntakeServices): () => void {
  if (!s.shell) {
    if (!webLinkChecked.has(s)) {
      webLinkChecked.add(s);
      startWebRunLink(s);
    }
    return () => undefined;
  }
  const handler: DeepLinkHandler = new DeepLinkHandler(
    s.shell,
    {
      navigate: (to) => s.router.navigate(to),
      importRunLink: (address) => importRunLink(s, address, false, () => handler.runDedup.clear()),
      cancelRunImport: () => runImportsFor(s).cancel(),
    },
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
