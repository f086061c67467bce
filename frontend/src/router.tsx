import { createContext, useContext, useSyncExternalStore, type AnchorHTMLAttributes, type MouseEvent } from "react";

// A small client-side router over the browser's history: the page's
// routes are few and flat, and a library would weigh more than they do.

export interface RouteLocation {
  pathname: string;
  search: string;
}

export interface NavigateOptions {
  replace?: boolean;
}

export class Router {
  private readonly listeners = new Set<() => void>();
  private location: RouteLocation;

  constructor(
    private readonly history: Pick<History, "pushState" | "replaceState"> & {
      location: { pathname: string; search: string };
      addEventListener?: Window["addEventListener"];
    },
  ) {
    this.location = this.read();
    history.addEventListener?.("popstate", () => this.refresh());
  }

  private read(): RouteLocation {
    return { pathname: this.history.location.pathname || "/", search: this.history.location.search };
  }

  private refresh(): void {
    this.location = this.read();
    for (const fn of [...this.listeners]) fn();
  }

  getLocation = (): RouteLocation => this.location;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  navigate = (to: string, options: NavigateOptions = {}): void => {
    if (options.replace) this.history.replaceState(null, "", to);
    else this.history.pushState(null, "", to);
    this.refresh();
  };
}

// A router over a list of addresses, for tests and for pages outside a browser.
export function memoryRouter(initial = "/"): Router {
  const location = { pathname: "/", search: "" };
  const set = (to: string) => {
    const url = new URL(to, "http://localhost");
    location.pathname = url.pathname;
    location.search = url.search;
  };
  set(initial);
  return new Router({
    location,
    pushState: (_s, _t, to) => set(String(to)),
    replaceState: (_s, _t, to) => set(String(to)),
  });
}

export const RouterContext = createContext<Router | null>(null);

export function useRouter(): Router {
  const router = useContext(RouterContext);
  if (!router) throw new Error("useRouter outside a RouterContext");
  return router;
}

export function useLocation(): RouteLocation {
  const router = useRouter();
  return useSyncExternalStore(router.subscribe, router.getLocation);
}

export function useSearchParams(): URLSearchParams {
  return new URLSearchParams(useLocation().search);
}

export function Link({ to, onClick, ...rest }: AnchorHTMLAttributes<HTMLAnchorElement> & { to: string }) {
  const router = useRouter();
  const follow = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
    event.preventDefault();
    router.navigate(to);
  };
  return <a href={to} onClick={follow} {...rest} />;
}

// Matches "/data-recipes/$recipeId" style patterns; the parameters by name.
export function matchPath(pattern: string, pathname: string): Record<string, string> | null {
  const want = pattern.split("/").filter(Boolean);
  const have = pathname.split("/").filter(Boolean);
  if (want.length !== have.length) return null;
  const params: Record<string, string> = {};
  for (let i = 0; i < want.length; i++) {
    if (want[i].startsWith("$")) {
      try {
        params[want[i].slice(1)] = decodeURIComponent(have[i]);
      } catch {
        return null;
      }
    } else if (want[i] !== have[i]) return null;
  }
  return params;
}
