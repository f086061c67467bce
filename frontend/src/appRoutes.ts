import type { ComponentType } from "react";
import { matchPath } from "./router";

export interface PageProps {
  params: Record<string, string>;
  // Tells the start-up screen this page has drawn.
  onReady: () => void;
}

type PageModule = { default: ComponentType<PageProps> };

export interface RouteDef {
  path: string;
  title: string | null;
  // Sign-in and password change are reachable without a session.
  guarded: boolean;
  load?: () => Promise<PageModule>;
}

export const START_PAGE = "/chat";

// The chat is the start page: its chunk is the one the boot script preloads.
export const loadChat = () => import("./pages/ChatPage");

export const ROUTES: RouteDef[] = [
  { path: "/", title: null, guarded: true },
  { path: "/login", title: "Login", guarded: false, load: () => import("./pages/LoginPage") },
  {
    path: "/change-password",
    title: "Change Password",
    guarded: false,
    load: () => import("./pages/ChangePasswordPage"),
  },
  { path: "/chat", title: "Chat", guarded: true, load: loadChat },
  { path: "/hub", title: "Model hub", guarded: true, load: () => import("./pages/HubPage") },
  { path: "/quarno", title: "Train", guarded: true, load: () => import("./pages/TrainPage") },
  { path: "/export", title: "Export", guarded: true, load: () => import("./pages/ExportPage") },
  {
    path: "/images",
    title: "Images",
    guarded: true,
    load: () => import("./pages/MediaPage").then((m) => ({ default: m.ImagesPage })),
  },
  {
    path: "/video",
    title: "Video",
    guarded: true,
    load: () => import("./pages/MediaPage").then((m) => ({ default: m.VideoPage })),
  },
  {
    path: "/audio",
    title: "Audio",
    guarded: true,
    load: () => import("./pages/MediaPage").then((m) => ({ default: m.AudioPage })),
  },
  { path: "/projects", title: "Projects", guarded: true, load: () => import("./pages/ProjectsPage") },
  { path: "/library", title: "Library", guarded: true, load: () => import("./pages/LibraryPage") },
  { path: "/tasks", title: "Scheduled", guarded: true, load: () => import("./pages/TasksPage") },
  { path: "/catalog", title: "Model catalog", guarded: true, load: () => import("./pages/CatalogPage") },
  { path: "/settings", title: null, guarded: true },
  { path: "/data-recipes", title: "Data Recipes", guarded: true, load: () => import("./pages/RecipesPage") },
  { path: "/data-recipes/$recipeId", title: "Data Recipes", guarded: true, load: () => import("./pages/RecipesPage") },
  { path: "/api-monitor", title: "API", guarded: true, load: () => import("./pages/ApiPage") },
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
