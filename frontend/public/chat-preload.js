// When the page will land on the chat, fetches the chat's modules while the
// entry module still loads. The build lists them in a meta element.
(function () {
  "use strict";
  var path = location.pathname.replace(/\/+$/, "") || "/";
  if (path !== "/" && path !== "/index.html" && path !== "/chat") return;
  var meta = document.querySelector('meta[name="zelvo-chat-modules"]');
  if (!meta) return;
  var files = (meta.getAttribute("content") || "").split(" ");
  for (var i = 0; i < files.length; i++) {
    if (!/^\/[A-Za-z0-9._\/-]+\.js$/.test(files[i])) continue;
    var link = document.createElement("link");
    link.rel = "modulepreload";
    link.href = files[i];
    document.head.appendChild(link);
  }
})();
