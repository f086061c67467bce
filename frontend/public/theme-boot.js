// Applies the stored theme and palette before the first paint, so a dark
// theme never flashes light.
(function () {
  "use strict";
  var PALETTES = [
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
  ];
  var root = document.documentElement;
  var read = function (key) {
    try {
      return window.localStorage.getItem(key);
    } catch (e) {
      return null;
    }
  };
  var theme = read("theme");
  if (theme !== "light" && theme !== "dark") theme = "system";
  var palette = read("palette");
  if (PALETTES.indexOf(palette) < 0) palette = "zelvo";
  var prefersDark = !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  var dark = theme === "dark" || (theme === "system" && prefersDark);
  if (dark) root.classList.add("dark");
  root.setAttribute("data-theme", dark ? "dark" : "light");
  root.setAttribute("data-palette", palette);
  root.style.colorScheme = dark ? "dark" : "light";
  if (/Mac/.test(navigator.platform || "")) root.setAttribute("data-macos", "");
  // One device pixel, for hairlines that stay one pixel at any zoom.
  root.style.setProperty("--device-pixel", 1 / (window.devicePixelRatio || 1) + "px");
})();
