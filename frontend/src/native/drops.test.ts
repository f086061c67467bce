import { describe, expect, it } from "vitest";

import { fakeShell } from "../testing";
import { DropRouter, zoneRefusal } from "./drops";

describe("window drops", () => {
  function page() {
    document.body.innerHTML = `<div id="zone"><span id="inner"></span></div><div id="plain"></div>`;
    const at: Record<string, Element> = {
      "10,10": document.getElementById("inner")!,
      "50,50": document.getElementById("plain")!,
    };
    const points: string[] = [];
    const router = new DropRouter({
      elementFromPoint: (x: number, y: number) => {
        points.push(`${x},${y}`);
        return at[`${x},${y}`] ?? null;
      },
    });
    const log: string[] = [];
    router.registerZone(document.getElementById("zone")!, {
      onDrop: (paths) => log.push(`zone drop ${paths.join(" ")}`),
      onHover: (on) => log.push(`zone hover ${on}`),
    });
    router.setFallback((paths) => log.push(`chat drop ${paths.join(" ")}`));
    return { router, log, points };
  }

  it("finds the zone under the pointer in CSS pixels and keeps its drops from the chat", async () => {
    const { router, log, points } = page();
    const shell = fakeShell({});
    await router.listen(shell, async () => 2);
    shell.emit("window://drag-enter", { paths: ["/a.pdf"], position: { x: 20, y: 20 } });
    shell.emit("window://drag-over", { position: { x: 100, y: 100 } });
    shell.emit("window://drag-over", { position: { x: 20, y: 20 } });
    shell.emit("window://drag-drop", { paths: ["/a.pdf"], position: { x: 20, y: 20 } });
    shell.emit("window://drag-drop", { paths: ["/b.png"], position: { x: 100, y: 100 } });
    expect(points[0]).toBe("10,10");
    expect(log).toEqual([
      "zone hover true",
      "zone hover false",
      "zone hover true",
      "zone hover false",
      "zone drop /a.pdf",
      "chat drop /b.png",
    ]);
    shell.emit("window://scale-change", { scaleFactor: 1 });
    shell.emit("window://drag-over", { position: { x: 10, y: 10 } });
    expect(log.at(-1)).toBe("zone hover true");
    shell.emit("window://drag-leave", null);
    expect(log.at(-1)).toBe("zone hover false");
  });

  it.each([
    [["/home/u/photos"], { title: "Folders can't be dropped here", body: "Drop the files inside it, or use the picker button." }],
    [["/a.exe"], { title: "That file type can't be dropped here", body: "Accepts images." }],
    [["/a.exe", "/b.exe"], { title: "Those file types can't be dropped here", body: "Accepts images." }],
    [["/a.png", "/b.exe", "/c.exe"], { title: "Skipped 2 files this zone doesn't accept" }],
    [["/a.png"], null],
  ])("zone refusal of %j", (paths, expected) => {
    expect(zoneRefusal(paths, (p) => p.endsWith(".png"), "images")).toEqual(expected);
  });
});
