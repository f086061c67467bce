// Marks the root element with the width bands the styles use, before the
// modules load, so the first paint already has the right layout.
(function () {
  "use strict";
  var root = document.documentElement;
  var bands = [
    ["data-vw-sm", "(max-width: 640px)"],
    ["data-vw-md", "(min-width: 641px) and (max-width: 1024px)"],
    ["data-vw-lg", "(min-width: 1025px)"],
    ["data-vw-narrow", "(max-width: 860px)"],
  ];
  if (!window.matchMedia) return;
  bands.forEach(function (band) {
    var query = window.matchMedia(band[1]);
    var apply = function () {
      if (query.matches) root.setAttribute(band[0], "");
      else root.removeAttribute(band[0]);
    };
    apply();
    if (query.addEventListener) query.addEventListener("change", apply);
    else if (query.addListener) query.addListener(apply);
  });
})();
