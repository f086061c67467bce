import { describe, expect, it } from "vitest";

import { viewBounds } from "./placement";

describe("view placement", () => {
  const rects: Record<string, { left: number; top: number; right: number; bottom: number }> = {};
  const rectOf = (el: Element) => rects[el.id] ?? { left: 0, top: 0, right: 0, bottom: 0 };

  it("clips to the container, rounds, and stays 8 px above an overlapping dock", () => {
    document.body.innerHTML = `<div id="box"><div id="ph" data-native-page="t1"></div></div><div id="dock" class="chat-full-view-dock"></div>`;
    rects.box = { left: 100, top: 0, right: 700, bottom: 900 };
    rects.ph = { left: 90.4, top: 50.6, right: 720, bottom: 850 };
    rects.dock = { left: 200, top: 800, right: 400, bottom: 880 };
    const box = document.getElementById("box");
    expect(viewBounds(document, "t1", box, 1280, rectOf)).toEqual({ x: 100, y: 51, width: 600, height: 741, viewportWidth: 1280 });
    // A dock beside the view leaves it alone.
    rects.dock = { left: 710, top: 800, right: 900, bottom: 880 };
    expect(viewBounds(document, "t1", box, 1280, rectOf)?.height).toBe(799);
    expect(viewBounds(document, "other", box, 1280, rectOf)).toBeNull();
    rects.ph = { left: 100, top: 50, right: 101, bottom: 850 };
    expect(viewBounds(document, "t1", box, 1280, rectOf)).toBeNull();
  });

  // The application layer stays laid out while a status screen covers it:
  // its placeholder has a rectangle, yet no view may stand over the screen.
  it.each([
    ["inside a hidden layer", `<div hidden><div id="ph" data-native-page="t1"></div></div>`],
    ["under an invisible ancestor", `<div style="visibility: hidden"><div id="ph" data-native-page="t1"></div></div>`],
  ])("wants no view for a placeholder %s", (_case, html) => {
    document.body.innerHTML = html;
    rects.ph = { left: 100, top: 50, right: 700, bottom: 850 };
    expect(viewBounds(document, "t1", null, 1280, rectOf)).toBeNull();
    document.querySelector("#ph")!.parentElement!.removeAttribute("hidden");
    document.querySelector("#ph")!.parentElement!.removeAttribute("style");
    expect(viewBounds(document, "t1", null, 1280, rectOf)).toEqual({ x: 100, y: 50, width: 600, height: 800, viewportWidth: 1280 });
  });
});
