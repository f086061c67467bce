import type { ComponentType } from "react";
import { matchPath } from "./router";

// The interface's routes by name and path. This module imports no page:
// pages import their helpers from here, and the page modules themselves are
// named in ui/pageModules.ts.

export interface PageProps {
  params: Record<string, string>;
  // Tells the start-up screen this page has drawn.
  onReady: () => void;
}

export type PageModule = { default: ComponentType<PageProps> };

export interface RouteDef {
  path: string;
  title: string | null;
  // Sign-in and password change are reachable without a session.
  guarded: boolean;
}

export const START_PAGE = "/chat";

export const ROUTES: RouteDef[] = [
  { path: "/", title: null, guarded: true },
  { path: "/login", title: "Login", guarded: false },
  { path: "/change-password", title: "Change Password", guarded: false },
  { path: "/chat", title: "Chat", guarded: true },
  { path: "/hub", title: "Model hub", guarded: true },
  { path: "/quarno", title: "Train", guarded: true },
  { path: "/export", title: "Export", guarded: true },
  { path: "/images", title: "Images", guarded: true },
  { path: "/video", title: "Video", guarded: true },
  { path: "/audio", title: "Audio", guarded: true },
  { path: "/projects", title: "Projects", guarded: true },
  { path: "/library", title: "Library", guarded: true },
  { path: "/tasks", title: "Scheduled", guarded: true },
  { path: "/catalog", title: "Model catalog", guarded: true },
  { path: "/settings", title: null, guarded: true },
  { path: "/data-recipes", title: "Data Recipes", guarded: true },
  { path: "/data-recipes/$recipeId", title: "Data Recipes", guarded: true },
  { path: "/api-monitor", title: "API", guarded: true },
];

// The shell opens the entry page by its file name; it is the root.
const ENTRY_PAGE = "/index.html";

export function matchRoute(pathname: string): { route: RouteDef; params: Record<string, string> } | null {
  const path = pathname === ENTRY_PAGE ? "/" : pathname;
  for (const route of ROUTES) {
    const params = matchPath(route.path, path);
    if (params) return { route, params };
  }
  return null;
}
