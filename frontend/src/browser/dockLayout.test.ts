// @vitest-environment node
import { describe, expect, it } from "vitest";

import { memoryStore } from "../storage";
import {
  CHAT_MIN,
  dockLayout,
  loadPanelWidth,
  MESSAGE_BOX_MIN,
  PAGE_PADDING,
  PANEL_MIN,
  SCROLLBAR_ALLOWANCE,
  savePanelWidth,
  THREADS_WIDTH,
} from "./dockLayout";

// What the chat's message box gets: the room left of the panel, less the
// page's padding, a scroll bar and, unless folded, the conversation list.
function messageBox(available: number, layout: ReturnType<typeof dockLayout>): number {
  return available - layout.panel - PAGE_PADDING - SCROLLBAR_ALLOWANCE - (layout.threadsFolded ? 0 : THREADS_WIDTH);
}

// Window widths with the 200-pixel sidebar beside the area.
const SIDEBAR = 200;

describe("the chat beside the browser panel", () => {
  it.each([
    // window, preferred panel width, expected layout
    ["the default window, 960 wide", 960, null, { threadsFolded: true, overlay: false }],
    ["a maximized window, 1280 wide", 1280, null, { threadsFolded: false, overlay: false }],
    ["1280 wide with the panel dragged wide", 1280, 700, { threadsFolded: true, overlay: false }],
    ["1280 wide with the panel dragged past the chat's minimum", 1280, 5000, { threadsFolded: true, overlay: false }],
    ["a wide screen", 1920, null, { threadsFolded: false, overlay: false }],
  ])("%s keeps a message box of at least 320 px", (_case, window, preferred, expected) => {
    const available = window - SIDEBAR;
    const layout = dockLayout(available, preferred);
    expect(layout).toMatchObject(expected);
    expect(layout.panel).toBeGreaterThanOrEqual(PANEL_MIN);
    expect(messageBox(available, layout)).toBeGreaterThanOrEqual(MESSAGE_BOX_MIN);
  });

  it("starts at half the area, but never folds the conversation list for it", () => {
    expect(dockLayout(1720, null)).toEqual({ panel: 860, threadsFolded: false, overlay: false });
    // Half of 1080 would squeeze the list; the panel takes what leaves it.
    expect(dockLayout(1080, null)).toEqual({ panel: 1080 - CHAT_MIN - THREADS_WIDTH, threadsFolded: false, overlay: false });
  });

  it("starts at its narrowest where the list folds anyway, and a dragged width still wins", () => {
    // The default window, 960 x 600: every pixel of the chat's column is a
    // line less of wrapping above the conversation.
    expect(dockLayout(960 - SIDEBAR, null)).toEqual({ panel: PANEL_MIN, threadsFolded: true, overlay: false });
    expect(dockLayout(960 - SIDEBAR, 360)).toEqual({ panel: 360, threadsFolded: true, overlay: false });
  });

  it("folds the list before it goes below the panel's minimum, then covers the chat", () => {
    const justFits = CHAT_MIN + PANEL_MIN;
    expect(dockLayout(justFits, null)).toEqual({ panel: PANEL_MIN, threadsFolded: true, overlay: false });
    expect(dockLayout(justFits - 1, null)).toEqual({ panel: justFits - 1, threadsFolded: true, overlay: true });
    expect(dockLayout(justFits, 200)).toEqual({ panel: PANEL_MIN, threadsFolded: true, overlay: false });
  });

  it("keeps the dragged width, and ignores a stored one it cannot use", () => {
    const local = memoryStore();
    expect(loadPanelWidth(local)).toBeNull();
    savePanelWidth(local, 512.4);
    expect(loadPanelWidth(local)).toBe(512);
    for (const bad of ["", "wide", "100", "NaN"]) {
      local.set("zelvo_browser_panel_width", bad);
      expect(loadPanelWidth(local)).toBeNull();
    }
  });
});
