import type { ViewBounds } from "./viewSync";

// Where a tab's view goes: over its placeholder, clipped to the panel's
// page container and kept clear of docked elements below it. A placeholder
// the page does not show (the application layer is hidden while a status
// screen covers it) is not laid out: no view is wanted there, since a view
// is drawn over the window whatever the page shows.

export const DOCK_SELECTOR = ".chat-full-view-dock, .chat-full-view-dock-minimized, [data-native-inset]";
export const DOCK_GAP = 8;

type RectOf = (el: Element) => Pick<DOMRect, "left" | "top" | "right" | "bottom">;

// A hidden part of the page keeps its layout (so that its pages can draw
// before they show), so the placeholder's rectangle alone does not tell.
export function shownOnPage(el: Element): boolean {
  if (el.closest("[hidden]")) return false;
  const style = el.ownerDocument.defaultView?.getComputedStyle(el);
  return !style || (style.visibility !== "hidden" && style.visibility !== "collapse");
}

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
  if (!placeholder || !shownOnPage(placeholder)) return null;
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
