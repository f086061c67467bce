import { lazy, Suspense, useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";

import { matchRoute, START_PAGE, type RouteDef } from "../appRoutes";
import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import { Link, useLocation, useRouter } from "../router";
import { useServices } from "../services";
import { errorText } from "../shell";
import { PAGE_MODULES } from "./pageModules";
import { Sidebar, type SidebarAction } from "./Sidebar";
import { ConfirmDialog, HelpDialog, SearchDialog, TourDialog } from "./dialogs";

const SettingsDialog = lazy(() => import("../settings/SettingsDialog"));
const BrowserDock = lazy(() => import("../browser/BrowserPanel"));

const lazyPages = new Map<RouteDef, ReturnType<typeof lazy>>();
function pageOf(route: RouteDef) {
  const load = PAGE_MODULES[route.path];
  if (!load) return null;
  let page = lazyPages.get(route);
  if (!page) {
    page = lazy(load);
    lazyPages.set(route, page);
  }
  return page;
}

export function NotFound({ path }: { path: string }) {
  return (
    <div className="not-found" data-page="not-found">
      <h1>{t("Page not found")}</h1>
      <p>
        {t("There is no page at")} <code>{path}</code>
      </p>
      <Link to={START_PAGE}>{t("Back to chat")}</Link>
    </div>
  );
}

// Where a route leads before anything draws: sign-in first for the guarded
// pages; inside the shell, the sign-in pages are for when login is needed.
function useGuard(route: RouteDef | null, pathname: string): string | null {
  const { auth, insideShell } = useServices();
  useSyncExternalStore(auth.subscribe, auth.getVersion);
  if (!route) return null;
  const loginRequired = insideShell ? auth.isLoginRequired() : true;
  const signedIn = auth.accessToken() !== null;
  if (route.guarded && loginRequired && !signedIn) return "/login";
  if (insideShell && !auth.isLoginRequired() && (pathname === "/login" || pathname === "/change-password"))
    return START_PAGE;
  if (route.guarded && signedIn && auth.mustChangePassword()) return "/change-password";
  if (route.path === "/" || route.path === "/settings") return START_PAGE;
  return null;
}

export default function AppFrame({ onReady }: { onReady: () => void }) {
  const s = useServices();
  const router = useRouter();
  const { pathname } = useLocation();
  const match = useMemo(() => matchRoute(pathname), [pathname]);
  const route = match?.route ?? null;
  const redirect = useGuard(route, pathname);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [dialog, setDialog] = useState<SidebarAction | null>(null);
  const [problem, setProblem] = useState<string | null>(null);

  // "/settings" is a way into the settings dialog, not a page of its own.
  useEffect(() => {
    if (route?.path === "/settings" && redirect === START_PAGE) setSettingsOpen(true);
    if (redirect) router.navigate(redirect, { replace: true });
  }, [redirect, route, router]);

  // A page that is not found has drawn too.
  useEffect(() => {
    if (!route) onReady();
  }, [route, onReady]);

  const onKey = useCallback(
    (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      if (event.key === "k") {
        event.preventDefault();
        setDialog("search");
      } else if (event.key === ",") {
        event.preventDefault();
        setSettingsOpen(true);
      } else if (event.shiftKey && event.key.toLowerCase() === "o") {
        event.preventDefault();
        router.navigate("/chat?new=1");
      }
    },
    [router],
  );
  useEffect(() => {
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onKey]);

  const onAction = (action: SidebarAction) => {
    setProblem(null);
    if (action === "settings") setSettingsOpen(true);
    else setDialog(action);
  };

  const logOut = async () => {
    setDialog(null);
    try {
      await s.auth.logOut(async () => {
        await s.http.request(BACKEND_ROUTES.authLogout, { method: "POST", retry: false }).catch(() => undefined);
      });
      router.navigate("/login", { replace: true });
    } catch {
      setProblem(t("shell.navigation.logOutFailed"));
    }
  };

  // Inside the shell the backend is the shell's to stop, as from the tray.
  const shutdown = async () => {
    setDialog(null);
    try {
      if (s.insideShell) await s.backend.stop();
      else {
        const response = await s.http.request(BACKEND_ROUTES.shutdown, { method: "POST", retry: false });
        if (!response.ok) throw new Error(t("The server did not shut down ({0}).", response.status));
      }
    } catch (error) {
      setProblem(errorText(error));
    }
  };

  const Page = route && !redirect ? pageOf(route) : null;
  const bare = pathname === "/login" || pathname === "/change-password";
  return (
    <div className={bare ? "app app-bare" : "app"}>
      {!bare && <Sidebar onAction={onAction} />}
      <main className="content">
        {problem && (
          <p role="alert" className="problem banner">
            {problem}
          </p>
        )}
        {!route && <NotFound path={pathname} />}
        {route && !redirect && route.title && (
          <header className="page-header">
            <h1>{t(route.title)}</h1>
          </header>
        )}
        {Page && (
          <Suspense fallback={<div className="spinner" aria-hidden="true" />}>
            <Page key={pathname} params={match!.params} onReady={onReady} />
          </Suspense>
        )}
      </main>
      {route?.path === "/chat" && !redirect && (
        <Suspense fallback={null}>
          <BrowserDock />
        </Suspense>
      )}
      {settingsOpen && (
        <Suspense fallback={null}>
          <SettingsDialog onClose={() => setSettingsOpen(false)} />
        </Suspense>
      )}
      {dialog === "search" && <SearchDialog onClose={() => setDialog(null)} />}
      {dialog === "help" && <HelpDialog onClose={() => setDialog(null)} />}
      {dialog === "tour" && <TourDialog onClose={() => setDialog(null)} />}
      {dialog === "logout" && (
        <ConfirmDialog
          title={t("Log out?")}
          confirm={t("Log out")}
          destructive
          onConfirm={() => void logOut()}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog === "shutdown" && (
        <ConfirmDialog
          title={t("Shut down the Zelvo server?")}
          body={t("Chats and running jobs stop until the server starts again.")}
          confirm={t("Shut down")}
          onConfirm={() => void shutdown()}
          onClose={() => setDialog(null)}
        />
      )}
    </div>
  );
}
