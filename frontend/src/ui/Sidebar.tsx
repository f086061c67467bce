import { t } from "../i18n";
import { Link, useLocation } from "../router";

export type SidebarAction = "search" | "settings" | "help" | "tour" | "logout" | "shutdown";

interface Item {
  label: string;
  to?: string;
  action?: SidebarAction;
}

export const SIDEBAR_ITEMS: Item[] = [
  { label: "New chat", to: "/chat?new=1" },
  { label: "Search", action: "search" },
  { label: "Projects", to: "/projects" },
  { label: "Library", to: "/library" },
  { label: "Model hub", to: "/hub" },
  { label: "Train", to: "/quarno" },
  { label: "Recipes", to: "/data-recipes" },
  { label: "Images", to: "/images" },
  { label: "Video", to: "/video" },
  { label: "Audio", to: "/audio" },
  { label: "Scheduled", to: "/tasks" },
  { label: "Export", to: "/export" },
  { label: "Settings", action: "settings" },
  { label: "API", to: "/api-monitor" },
  { label: "Help", action: "help" },
  { label: "Guided Tour", action: "tour" },
  { label: "Log out", action: "logout" },
  { label: "Shutdown", action: "shutdown" },
];

export function Sidebar({ onAction }: { onAction: (action: SidebarAction) => void }) {
  const { pathname } = useLocation();
  return (
    <nav className="sidebar" aria-label={t("Navigation")}>
      <div className="brand">Zelvo</div>
      <ul>
        {SIDEBAR_ITEMS.map((item) => (
          <li key={item.label}>
            {item.to ? (
              <Link
                to={item.to}
                data-tour={item.label}
                aria-current={pathname === item.to.split("?")[0] ? "page" : undefined}
              >
                {t(item.label)}
              </Link>
            ) : (
              <button
                type="button"
                className="nav-button"
                data-tour={item.label}
                onClick={() => onAction(item.action!)}
              >
                {t(item.label)}
              </button>
            )}
          </li>
        ))}
      </ul>
    </nav>
  );
}
