import type { ViewBounds } from "./viewSync";

// Where a tab's view goes: over its placeholder, clipped to the panel's
// page container and kept clear of docked elements below it.

export const DOCK_SELECTOR = ".chat-full-view-dock, .chat-full-view-dock-minimized, [data-native-inset]";
export const DOCK_GAP = 8;

type RectOf = (el: Element) => Pick<DOMRect, "left" | "top" | "right" | "bottom">;

export function viewBounds(
  doc: Document,
  tabId: string,
  container: Element | null,
  innerWidth: number,
  rectOf: RectOf = (el) => el.getBoundingClientRect(),
): ViewBounds | null {
  const placeholder = [...doc.querySelectorAll("[data-native-page]")].find(
    (el) => el.getAttribute("data-native-page") === tabId,
  );
  if (!placeholder) return null;
  const r = rectOf(placeholder);
  let left = r.left;
  let right = r.right;
  let bottom = r.bottom;
  if (container) {
    const c = rectOf(container);
    left = Math.max(left, c.left);
    right = Math.min(right, c.right);
  }
  for (const dock of doc.querySelectorAll(DOCK_SELECTOR)) {
    const d = rectOf(dock);
    const overlaps = d.left < right && d.right > left && d.top < bottom && d.bottom > r.top;
    if (overlaps) bottom = Math.min(bottom, d.top - DOCK_GAP);
  }
  const width = right - left;
  const height = bottom - r.top;
  if (width < 2 || height < 2) return null;
  return {
    x: Math.round(left),
    y: Math.round(r.top),
    width: Math.round(width),
    height: Math.round(height),
    viewportWidth: innerWidth,
  };
}
