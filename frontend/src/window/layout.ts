// The window sizes the interface asks for, in logical pixels. The setup
// screens use a fixed small window; the application gets a size that suits
// the screen it is on, never smaller than its minimum and never larger than
// the work area.

export const SETUP_SIZE = { width: 760, height: 560 } as const;
export const APP_MIN_SIZE = { width: 460, height: 480 } as const;
export const NO_MONITOR_APP_SIZE = { width: 900, height: 600 } as const;
const BASE_APP_SIZE = { width: 900, height: 600 } as const;
const PREFERRED_WIDTH = 768;
const GOLDEN_RATIO = 1.618;

export interface Size {
  width: number;
  height: number;
}

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// What one measurement found. Without a monitor there is no maximum and no
// work area; the framework then centres the window itself.
export interface Bounds {
  min: Size;
  max: Size | null;
  // Logical work area, and the same in physical pixels with its origin.
  workArea: Size | null;
  workAreaPhysical: Rect | null;
  // The window frame (outer minus inner), logical and physical.
  frame: Size;
  framePhysical: Size;
  scale: number;
  zoom: number;
}

// The interface zoom: a page zoomed in, or drawn at a pixel ratio above the
// monitor's, needs proportionally more room.
export function interfaceZoom(pageZoom: number, pixelRatio: number, scale: number): number {
  return Math.max(1, pageZoom, scale > 0 ? pixelRatio / scale : 1);
}

// A minimum that does not fit the screen gives way to 85 % of it.
function fitMinimum(value: number, max: number): number {
  return value > max ? Math.floor(max * 0.85) : value;
}

// v when it fits, else 85 % of the room.
function capped(value: number, max: number): number {
  return value <= max ? value : Math.floor(max * 0.85);
}

export interface MeasureInput {
  workAreaPhysical: Rect | null;
  scale: number;
  outerPhysical: Size;
  innerPhysical: Size;
  pageZoom: number;
  pixelRatio: number;
}

export function measureBounds(input: MeasureInput): Bounds {
  const scale = input.scale > 0 ? input.scale : 1;
  const zoom = interfaceZoom(input.pageZoom, input.pixelRatio, scale);
  const minimum = { width: Math.round(APP_MIN_SIZE.width * zoom), height: Math.round(APP_MIN_SIZE.height * zoom) };
  const framePhysical = {
    width: Math.max(0, input.outerPhysical.width - input.innerPhysical.width),
    height: Math.max(0, input.outerPhysical.height - input.innerPhysical.height),
  };
  const frame = { width: framePhysical.width / scale, height: framePhysical.height / scale };
  if (!input.workAreaPhysical) {
    return {
      min: { ...APP_MIN_SIZE },
      max: null,
      workArea: null,
      workAreaPhysical: null,
      frame,
      framePhysical,
      scale,
      zoom,
    };
  }
  const workArea = { width: input.workAreaPhysical.width / scale, height: input.workAreaPhysical.height / scale };
  const max = {
    width: Math.max(1, Math.floor(workArea.width - frame.width)),
    height: Math.max(1, Math.floor(workArea.height - frame.height)),
  };
  return {
    min: { width: fitMinimum(minimum.width, max.width), height: fitMinimum(minimum.height, max.height) },
    max,
    workArea,
    workAreaPhysical: input.workAreaPhysical,
    frame,
    framePhysical,
    scale,
    zoom,
  };
}

export function clampToMax(size: Size, max: Size | null): Size {
  if (!max) return size;
  return { width: Math.min(size.width, max.width), height: Math.min(size.height, max.height) };
}

// The application's first size on this screen: wide enough for the
// sidebar and a readable chat column, proportioned by the golden ratio,
// and never beyond the work area.
export function defaultAppSize(bounds: Bounds): Size {
  if (!bounds.max || !bounds.workArea) return { ...NO_MONITOR_APP_SIZE };
  const { min, max, workArea, zoom } = bounds;
  const width = Math.max(
    Math.max(min.width, capped(BASE_APP_SIZE.width, max.width)),
    Math.round(workArea.width * 0.75),
    Math.min(Math.round(PREFERRED_WIDTH * zoom), workArea.width),
  );
  const height = Math.max(
    Math.max(min.height, capped(BASE_APP_SIZE.height, max.height)),
    Math.min(Math.round(width / GOLDEN_RATIO), Math.max(600, Math.round(workArea.height * 0.85))),
  );
  return clampToMax({ width, height }, max);
}

// Where a window of `size` sits centred in the work area, in physical
// pixels; null without a monitor.
export function centredPosition(size: Size, bounds: Bounds): { x: number; y: number } | null {
  const area = bounds.workAreaPhysical;
  if (!area) return null;
  const outerWidth = Math.round(size.width * bounds.scale) + bounds.framePhysical.width;
  const outerHeight = Math.round(size.height * bounds.scale) + bounds.framePhysical.height;
  return {
    x: area.x + Math.max(0, Math.floor((area.width - outerWidth) / 2)),
    y: area.y + Math.max(0, Math.floor((area.height - outerHeight) / 2)),
  };
}
