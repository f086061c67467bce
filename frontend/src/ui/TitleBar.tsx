import { useEffect, useState, type MouseEvent } from "react";

import { t } from "../i18n";
import type { WindowApi } from "../window/windowApi";

export const TITLE_BAR_HEIGHT = 34;

const EDGES = ["North", "South", "East", "West", "NorthEast", "NorthWest", "SouthEast", "SouthWest"] as const;

function report(error: unknown) {
  console.warn("Window action failed:", error);
}

// The window has no native decorations: this bar drags it, and its buttons
// minimise, maximise or restore, and close it. Closing goes through the
// shell's own close handling (close to tray, or quit with confirmations).
export function TitleBar({ window: w, title }: { window: WindowApi; title: string }) {
  const [maximized, setMaximized] = useState(false);
  const [resizable, setResizable] = useState(false);

  useEffect(() => {
    let live = true;
    const refresh = () => {
      Promise.all([w.isMaximized(), w.isResizable()])
        .then(([m, r]) => {
          if (!live) return;
          setMaximized(m);
          setResizable(r);
        })
        .catch(() => undefined);
    };
    refresh();
    const stop = w.onResized(refresh);
    return () => {
      live = false;
      stop();
    };
  }, [w]);

  const onMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button !== 0 || event.detail !== 1) return;
    if ((event.target as HTMLElement).closest("button")) return;
    w.startDragging().catch(report);
  };
  const onDoubleClick = (event: MouseEvent<HTMLDivElement>) => {
    if ((event.target as HTMLElement).closest("button")) return;
    w.toggleMaximize().catch(report);
  };

  return (
    <>
      <div
        className="titlebar"
        style={{ height: TITLE_BAR_HEIGHT }}
        onMouseDown={onMouseDown}
        onDoubleClick={onDoubleClick}
      >
        <span className="titlebar-title">{title}</span>
        <div className="titlebar-buttons">
          <button type="button" aria-label={t("Minimize")} onClick={() => w.minimize().catch(report)}>
            &#x2013;
          </button>
          <button
            type="button"
            aria-label={maximized ? t("Restore") : t("Maximize")}
            onClick={() => w.toggleMaximize().catch(report)}
          >
            {maximized ? "\u2750" : "\u25A1"}
          </button>
          <button type="button" className="close" aria-label={t("Close")} onClick={() => w.close().catch(report)}>
            &#x2715;
          </button>
        </div>
      </div>
      {resizable &&
        !maximized &&
        EDGES.map((edge) => (
          <div
            key={edge}
            className={`resize-edge edge-${edge}`}
            onMouseDown={(e) => {
              if (e.button === 0) w.startResizeDragging(edge).catch(report);
            }}
          />
        ))}
    </>
  );
}
