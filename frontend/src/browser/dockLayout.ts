import type { KeyValueStore } from "../storage";

// How the chat and the browser panel share the width right of the sidebar.
// The chat keeps a message box a person can write in; the panel has a width
// the user can drag. Where both do not fit, the chat's conversation list
// folds away first, and only then does the panel cover the chat (with a way
// back to it).

// The chat's message box spans the chat column; the column sits in the page
// area with its padding and, at worst, a scroll bar beside it.
export const MESSAGE_BOX_MIN = 320;
export const PAGE_PADDING = 48;
export const SCROLLBAR_ALLOWANCE = 16;
export const CHAT_MIN = MESSAGE_BOX_MIN + PAGE_PADDING + SCROLLBAR_ALLOWANCE;
// The conversation list and the gap after it.
export const THREADS_WIDTH = 216;
export const PANEL_MIN = 320;

export const PANEL_WIDTH_KEY = "zelvo_browser_panel_width";

export interface DockLayout {
  // The panel's width in CSS pixels (all of the area when it covers the chat).
  panel: number;
  threadsFolded: boolean;
  overlay: boolean;
}

// `available`: the width right of the sidebar; `preferred`: the width the
// user dragged the panel to, or null for half the area.
export function dockLayout(available: number, preferred: number | null): DockLayout {
  const room = Math.floor(available);
  const withThreads = room - CHAT_MIN - THREADS_WIDTH;
  const withoutThreads = room - CHAT_MIN;
  if (withoutThreads < PANEL_MIN) return { panel: Math.max(0, room), threadsFolded: true, overlay: true };
  let wanted = preferred ?? Math.round(room / 2);
  // Half the area is only a starting point: it never folds the list away,
  // and where the list must fold anyway (a small window) the panel starts
  // at its narrowest, so that the chat's toolbar, files and failures take
  // fewer lines and its conversation keeps a readable height.
  if (preferred === null) wanted = withThreads >= PANEL_MIN ? Math.min(wanted, withThreads) : PANEL_MIN;
  const panel = Math.min(Math.max(Math.round(wanted), PANEL_MIN), withoutThreads);
  return { panel, threadsFolded: panel > withThreads, overlay: false };
}

export function loadPanelWidth(local: KeyValueStore): number | null {
  const value = Number(local.get(PANEL_WIDTH_KEY));
  return Number.isFinite(value) && value >= PANEL_MIN ? Math.round(value) : null;
}

export function savePanelWidth(local: KeyValueStore, width: number): void {
  local.set(PANEL_WIDTH_KEY, String(Math.round(Math.max(PANEL_MIN, width))));
}
