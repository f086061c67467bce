// Pages served over plain HTTP on the network lack crypto.randomUUID; the
// interface names its records with it.
(function () {
  "use strict";
  var c = window.crypto;
  if (!c || typeof c.getRandomValues !== "function" || typeof c.randomUUID === "function") return;
  var hex = [];
  for (var i = 0; i < 256; i++) hex.push((i + 0x100).toString(16).slice(1));
  c.randomUUID = function () {
    var b = c.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    return (
      hex[b[0]] +
      hex[b[1]] +
      hex[b[2]] +
      hex[b[3]] +
      "-" +
      hex[b[4]] +
      hex[b[5]] +
      "-" +
      hex[b[6]] +
      hex[b[7]] +
      "-" +
      hex[b[8]] +
      hex[b[9]] +
      "-" +
      hex[b[10]] +
      hex[b[11]] +
      hex[b[12]] +
      hex[b[13]] +
      hex[b[14]] +
      hex[b[15]]
    );
  };
})();
