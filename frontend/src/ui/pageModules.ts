import type { PageModule } from "../appRoutes";

// Each route's page, loaded as a chunk of its own the first time the route
// shows. Routes without an entry lead elsewhere (the root, the settings
// dialog).

export const PAGE_MODULES: Readonly<Record<string, () => Promise<PageModule>>> = {
  "/login": () => import("../pages/LoginPage"),
  "/change-password": () => import("../pages/ChangePasswordPage"),
  // The start page: its chunk is the one the boot script preloads.
  "/chat": () => import("../pages/ChatPage"),
  "/hub": () => import("../pages/HubPage"),
  "/quarno": () => import("../pages/TrainPage"),
  "/export": () => import("../pages/ExportPage"),
  "/images": () => import("../pages/MediaPage").then((m) => ({ default: m.ImagesPage })),
  "/video": () => import("../pages/MediaPage").then((m) => ({ default: m.VideoPage })),
  "/audio": () => import("../pages/MediaPage").then((m) => ({ default: m.AudioPage })),
  "/projects": () => import("../pages/ProjectsPage"),
  "/library": () => import("../pages/LibraryPage"),
  "/tasks": () => import("../pages/TasksPage"),
  "/catalog": () => import("../pages/CatalogPage"),
  "/data-recipes": () => import("../pages/RecipesPage"),
  "/data-recipes/$recipeId": () => import("../pages/RecipesPage"),
  "/api-monitor": () => import("../pages/ApiPage"),
};
