import { createContext, useContext, useSyncExternalStore } from "react";

import { ActivityFlags } from "./activity";
import { ApiBase } from "./apiBase";
import { addAccountCleanup, currentAccount, switchAccount } from "./auth/account";
import { AuthSession } from "./auth/session";
import { BackendController } from "./backend/controller";
import { forgetBrowserHistory } from "./browser/history";
import { ApiClient } from "./http/client";
import { Notifier } from "./notifications";
import type { Router } from "./router";
import { START_PAGE } from "./appRoutes";
import type { ShellApi } from "./shell";
import { localStore, sessionStore, type KeyValueStore } from "./storage";
import { Toasts } from "./ui/toasts";
import { UpdateController } from "./update/controller";
import { LayoutRunner, WINDOW_SHOWN_EVENT } from "./window/layoutRunner";
import { shellWindow, type WindowApi } from "./window/windowApi";

// Everything the pages share, made once per page load. Tests build their
// own with fakes in place of the shell, the storage and the network.
export interface Services {
  insideShell: boolean;
  shell: ShellApi | null;
  router: Router;
  local: KeyValueStore;
  session: KeyValueStore;
  api: ApiBase;
  auth: AuthSession;
  http: ApiClient;
  backend: BackendController;
  update: UpdateController | null;
  window: WindowApi | null;
  layout: LayoutRunner | null;
  activity: ActivityFlags;
  notifier: Notifier;
  toasts: Toasts;
}

export interface ServiceOptions {
  insideShell: boolean;
  shell: ShellApi | null;
  router: Router;
  local?: KeyValueStore;
  session?: KeyValueStore;
  fetch?: typeof fetch;
  reloadAt?: (path: string) => void;
  windowApi?: WindowApi;
  layoutSettings?: ConstructorParameters<typeof LayoutRunner>[0]["settings"];
  frames?: ConstructorParameters<typeof LayoutRunner>[0]["frames"];
}

export function createServices(options: ServiceOptions): Services {
  const { insideShell, router } = options;
  const shell = insideShell ? options.shell : null;
  const local = options.local ?? localStore();
  const session = options.session ?? sessionStore();
  const api = new ApiBase(insideShell);
  const reloadAt = options.reloadAt ?? ((path: string) => window.location.assign(path));
  const toasts = new Toasts();
  // Whoever switches the account (the desktop sign-in, the login page), the
  // browser panel's lists of the previous one go.
  addAccountCleanup(forgetBrowserHistory);

  const auth = new AuthSession({
    shell,
    api,
    local,
    fetch: options.fetch,
    navigate: (path, opts) => router.navigate(path, opts),
    // The desktop sign-in is the owner's: another account's data goes, and
    // the page starts again at the start page.
    switchAccount: async (account) => {
      await switchAccount(
        { local, session, shell, indexedDB: typeof indexedDB === "undefined" ? null : indexedDB, reloadAt },
        account,
        START_PAGE,
      );
    },
  });
  const http = new ApiClient({ api, auth, shell, fetch: options.fetch });
  const backend = new BackendController({ shell, api, session, local, signIn: auth });
  const windowApi = shell ? (options.windowApi ?? shellWindow(shell)) : null;
  const layout =
    shell && windowApi
      ? new LayoutRunner({ shell, window: windowApi, settings: options.layoutSettings, frames: options.frames })
      : null;
  if (layout) layout.onShown = () => window.dispatchEvent(new Event(WINDOW_SHOWN_EVENT));
  const update = shell
    ? new UpdateController({
        shell,
        toast: (title, body) => toasts.show(title, body),
        externalBackend: () => backend.getState().external,
      })
    : null;

  return {
    insideShell,
    shell,
    router,
    local,
    session,
    api,
    auth,
    http,
    backend,
    update,
    window: windowApi,
    layout,
    activity: new ActivityFlags(shell),
    notifier: new Notifier(shell),
    toasts,
  };
}

export const ServicesContext = createContext<Services | null>(null);

export function useServices(): Services {
  const services = useContext(ServicesContext);
  if (!services) throw new Error("useServices outside a ServicesContext");
  return services;
}

interface Store<T> {
  subscribe(fn: () => void): () => void;
  getState(): T;
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.getState);
}

export function useAccount(): string {
  const { local, auth } = useServices();
  useSyncExternalStore(auth.subscribe, auth.getVersion);
  return currentAccount(local);
}
