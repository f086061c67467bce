import type { ShellApi, ShellEvent, Unlisten } from "../shell";

// Files dropped on the main window arrive as native paths with a position in
// physical pixels; the page finds the element under the pointer and hands
// the paths to the drop zone there, or to the chat-wide handler.

export const DROP_EVENTS = {
  enter: "window://drag-enter",
  over: "window://drag-over",
  drop: "window://drag-drop",
  leave: "window://drag-leave",
} as const;
export const SCALE_CHANGE_EVENT = "window://scale-change";

export interface DropZone {
  onDrop(paths: string[]): void;
  onHover(on: boolean): void;
}

interface DropPayload {
  paths?: unknown;
  position?: { x?: unknown; y?: unknown };
}

export class DropRouter {
  private readonly zones = new Map<Element, DropZone>();
  private hovered: DropZone | null = null;
  private scale = 1;
  private fallback: ((paths: string[]) => void) | null = null;

  constructor(
    private readonly doc: Pick<Document, "elementFromPoint"> = document,
  ) {}

  // A region that takes its own drops; returns its removal.
  registerZone(element: Element, zone: DropZone): () => void {
    this.zones.set(element, zone);
    return () => {
      if (this.zones.get(element) === zone) this.zones.delete(element);
      if (this.hovered === zone) this.hovered = null;
    };
  }

  // The chat-wide handler, while a chat page is mounted.
  setFallback(handler: ((paths: string[]) => void) | null): void {
    this.fallback = handler;
  }

  setScale(scale: number): void {
    if (Number.isFinite(scale) && scale > 0) this.scale = scale;
  }

  private zoneAt(position: DropPayload["position"]): DropZone | null {
    const x = Number(position?.x);
    const y = Number(position?.y);
    if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
    let element = this.doc.elementFromPoint(x / this.scale, y / this.scale);
    while (element) {
      const zone = this.zones.get(element);
      if (zone) return zone;
      element = element.parentElement;
    }
    return null;
  }

  private hover(zone: DropZone | null): void {
    if (this.hovered === zone) return;
    this.hovered?.onHover(false);
    this.hovered = zone;
    zone?.onHover(true);
  }

  handle(kind: keyof typeof DROP_EVENTS, payload: DropPayload | null): void {
    if (kind === "leave") {
      this.hover(null);
      return;
    }
    const zone = this.zoneAt(payload?.position);
    if (kind !== "drop") {
      this.hover(zone);
      return;
    }
    this.hover(null);
    const paths = Array.isArray(payload?.paths) ? payload.paths.filter((p): p is string => typeof p === "string") : [];
    if (zone) zone.onDrop(paths);
    else this.fallback?.(paths);
  }

  // Subscribes once per page load.
  async listen(shell: ShellApi, initialScale: () => Promise<number>): Promise<Unlisten> {
    const unlisteners: Unlisten[] = [];
    try {
      this.setScale(await initialScale());
    } catch {
      // Unscaled until the window says otherwise.
    }
    for (const kind of Object.keys(DROP_EVENTS) as Array<keyof typeof DROP_EVENTS>) {
      unlisteners.push(
        await Promise.resolve(
          shell.listen<DropPayload | null>(DROP_EVENTS[kind], (e: ShellEvent<DropPayload | null>) => this.handle(kind, e.payload)),
        ),
      );
    }
    unlisteners.push(
      await Promise.resolve(
        shell.listen<{ scaleFactor?: unknown }>(SCALE_CHANGE_EVENT, (e) => this.setScale(Number(e.payload?.scaleFactor))),
      ),
    );
    return () => unlisteners.forEach((u) => u());
  }
}

// Refusals of a zone that takes only some kinds of file.
export function zoneRefusal(paths: readonly string[], accepts: (path: string) => boolean, acceptsText: string) {
  const refused = paths.filter((p) => !accepts(p));
  if (refused.length === 0) return null;
  const name = (p: string) => p.slice(Math.max(p.lastIndexOf("/"), p.lastIndexOf("\\")) + 1);
  if (refused.length === paths.length) {
    if (refused.every((p) => !name(p).includes("."))) {
      return { title: "Folders can't be dropped here", body: "Drop the files inside it, or use the picker button." };
    }
    return {
      title: refused.length === 1 ? "That file type can't be dropped here" : "Those file types can't be dropped here",
      body: `Accepts ${acceptsText}.`,
    };
  }
  return {
    title:
      refused.length === 1
        ? "Skipped a file this zone doesn't accept"
        : `Skipped ${refused.length} files this zone doesn't accept`,
  };
}
