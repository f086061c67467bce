// When the page will land on the chat, fetches the modules of the chat and
// of the frame around it ahead of them. The build lists them in a meta
// element. Inside the shell this waits until the window is on screen: the
// first window shows only the start-up screen, and fetching and compiling
// those modules would hold the page's thread on its way there. In a
// browser the page goes straight to the chat, so the fetch starts at once,
// while the entry module loads.
(function () {
  "use strict";
  var path = location.pathname.replace(/\/+$/, "") || "/";
  if (path !== "/" && path !== "/index.html" && path !== "/chat") return;
  function preload() {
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
  }
  if (window.__ZELVO__) window.addEventListener("zelvo:window-shown", preload, { once: true });
  else preload();
})();
