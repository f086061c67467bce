import { lazy, Suspense, useEffect, useRef, useState } from "react";

import type { BackendStatus } from "../backend/controller";
import { RouterContext, useLocation } from "../router";
import { ROUTES, matchRoute } from "../appRoutes";
import { t } from "../i18n";
import { startDeepLinks } from "../links/intake";
import { ServicesContext, useServices, useStore, type Services } from "../services";
import { sleep } from "../timing";
import type { LayoutMode } from "../window/layoutRunner";
import { StartupScreen } from "./StartupScreen";
import { TitleBar } from "./TitleBar";
import { ToastList } from "./ToastList";

const AppFrame = lazy(() => import("./AppFrame"));
// The first window needs the start-up screen and the title bar only. Update
// checks start once the page is signed in, and nothing shows an update
// before: the update layer loads then.
const UpdateLayer = lazy(() => import("./UpdateLayer").then((m) => ({ default: m.UpdateLayer })));

export const SIGN_IN_RETRY_MS = 500;
export const REVEAL_LIMIT_MS = 15_000;
export const APP_READY_EVENT = "zelvo:app-ready";

// Which window the status needs: none until the first answer, the small
// setup window for install and repair, the application window once the
// backend starts. An error keeps the application window once it was used.
export function layoutModeFor(status: BackendStatus, appLayoutUsed: boolean): LayoutMode | null {
  switch (status) {
    case "checking":
      return null;
    case "starting":
    case "running":
    case "stopped":
      return "app";
    case "error":
      return appLayoutUsed ? "app" : "setup";
    default:
      return "setup";
  }
}

// Controllers live as long as the page, not as long as a component.
const started = new WeakSet<Services>();
function startServices(s: Services): void {
  if (started.has(s)) return;
  started.add(s);
  void s.backend.start();
}

function Shell() {
  const s = useServices();
  const backend = useStore(s.backend);
  const { pathname } = useLocation();
  const [signedIn, setSignedIn] = useState(!s.insideShell);
  const [revealed, setRevealed] = useState(false);
  const appLayoutUsed = useRef(false);

  useEffect(() => startServices(s), [s]);
  useEffect(() => startDeepLinks(s), [s]);

  // The window follows the screen the status needs.
  const mode = layoutModeFor(backend.status, appLayoutUsed.current);
  useEffect(() => {
    if (!s.layout || !mode) return;
    if (mode === "app") appLayoutUsed.current = true;
    if (s.layout.currentMode() !== mode) void s.layout.apply(mode);
  }, [s.layout, mode]);

  // A display with another pixel ratio changes what the minimum size means.
  useEffect(() => {
    if (!s.layout || typeof window.matchMedia !== "function") return;
    let query: MediaQueryList | null = null;
    const watch = () => {
      query?.removeEventListener("change", onChange);
      query = window.matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`);
      query.addEventListener("change", onChange);
    };
    const onChange = () => {
      void s.layout?.onPixelRatioChange();
      watch();
    };
    watch();
    return () => query?.removeEventListener("change", onChange);
  }, [s.layout]);

  // Each time the backend runs, the page signs in with the shell's help; a
  // backend that is not ready yet is asked again shortly.
  useEffect(() => {
    if (!s.insideShell || backend.status !== "running") return;
    let cancelled = false;
    void (async () => {
      for (;;) {
        const ok = await s.auth.desktopSignIn(true);
        if (cancelled) return;
        if (ok) {
          setSignedIn(true);
          return;
        }
        if (s.auth.failure() !== null) return;
        await sleep(SIGN_IN_RETRY_MS);
        if (cancelled) return;
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [s.insideShell, s.auth, backend.status]);

  // The pages mount hidden once signed in and show when they have drawn, or
  // after a while at the latest.
  useEffect(() => {
    if (!signedIn || revealed) return;
    const timer = setTimeout(() => setRevealed(true), REVEAL_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [signedIn, revealed]);
  useEffect(() => {
    if (revealed) window.dispatchEvent(new Event(APP_READY_EVENT));
  }, [revealed]);

  // Self-update checks start with the application.
  useEffect(() => (s.update && signedIn ? s.update.startSchedule(window) : undefined), [s.update, signedIn]);

  const covered = !revealed || backend.status !== "running";
  const route = matchRoute(pathname);
  // While a status screen covers the application, the window is named after
  // the product, not after a page nobody sees.
  const pageTitle = covered ? null : (route?.route.title ?? null);
  const title = pageTitle ?? "Zelvo";
  useEffect(() => {
    document.title = pageTitle ? `${t(pageTitle)} · Zelvo` : "Zelvo";
  }, [pageTitle]);

  return (
    <div className="shell">
      {s.window && <TitleBar window={s.window} title={title} />}
      <div className="shell-body">
        {signedIn && (
          <div className="app-layer" hidden={covered} aria-hidden={covered}>
            <Suspense fallback={null}>
              <AppFrame onReady={() => setRevealed(true)} />
            </Suspense>
          </div>
        )}
        {covered && <StartupScreen />}
        {s.update && signedIn && (
          <Suspense fallback={null}>
            <UpdateLayer update={s.update} />
          </Suspense>
        )}
        <ToastList />
      </div>
    </div>
  );
}

export function Root({ services }: { services: Services }) {
  return (
    <ServicesContext.Provider value={services}>
      <RouterContext.Provider value={services.router}>
        <Shell />
      </RouterContext.Provider>
    </ServicesContext.Provider>
  );
}

export { ROUTES };
