import { KEYS, type KeyValueStore } from "./storage";

// Themes and colour palettes. The theme boot script applies the stored
// choice before the first paint; the appearance settings apply a change at
// once in the same way.

export const THEMES = ["light", "dark", "system"] as const;
export type Theme = (typeof THEMES)[number];

export const PALETTES = [
  "zelvo",
  "ocean",
  "forest",
  "sunset",
  "rose",
  "lavender",
  "slate",
  "amber",
  "teal",
  "crimson",
  "indigo",
  "mint",
  "coral",
  "sky",
  "sand",
  "graphite",
  "plum",
  "lime",
  "cobalt",
  "peach",
  "jade",
  "ruby",
  "mono",
] as const;
export type Palette = (typeof PALETTES)[number];

export function storedTheme(local: KeyValueStore): Theme {
  const v = local.get(KEYS.theme);
  return (THEMES as readonly string[]).includes(v ?? "") ? (v as Theme) : "system";
}

export function storedPalette(local: KeyValueStore): Palette {
  const v = local.get(KEYS.palette);
  return (PALETTES as readonly string[]).includes(v ?? "") ? (v as Palette) : "zelvo";
}

export function applyTheme(doc: Document, theme: Theme, palette: Palette, prefersDark: boolean): void {
  const dark = theme === "dark" || (theme === "system" && prefersDark);
  const root = doc.documentElement;
  root.classList.toggle("dark", dark);
  root.dataset.theme = dark ? "dark" : "light";
  root.dataset.palette = palette;
  root.style.colorScheme = dark ? "dark" : "light";
}
