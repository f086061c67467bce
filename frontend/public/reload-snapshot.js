// After a reload, shows a static copy of the page as it was until the
// application has drawn again, instead of a blank window. The copy is kept
// in session storage for one reload only: at most 3 MiB and 10 seconds old,
// without any field marked sensitive.
(function () {
  "use strict";
  var KEY = "zelvo.reload-snapshot.v1";
  var MAX_CHARS = 3 * 1024 * 1024;
  var MAX_AGE_MS = 10000;
  var store;
  try {
    store = window.sessionStorage;
  } catch (e) {
    return;
  }
  if (!store) return;

  function reloaded() {
    try {
      var nav = performance.getEntriesByType && performance.getEntriesByType("navigation")[0];
      if (nav) return nav.type === "reload";
      return performance.navigation && performance.navigation.type === 1;
    } catch (e) {
      return false;
    }
  }

  // Nothing that runs, loads or holds what the user typed survives the copy.
  function clean(root) {
    var drop = root.querySelectorAll("script, iframe, object, embed, [data-sensitive], input[type=password], textarea");
    for (var i = 0; i < drop.length; i++) drop[i].parentNode.removeChild(drop[i]);
    var all = root.querySelectorAll("*");
    for (var j = 0; j < all.length; j++) {
      var el = all[j];
      for (var k = el.attributes.length - 1; k >= 0; k--) {
        var name = el.attributes[k].name;
        var value = el.attributes[k].value;
        if (/^on/i.test(name) || /^\s*javascript:/i.test(value) || name === "value") el.removeAttribute(name);
      }
    }
    return root;
  }

  function take() {
    var app = document.getElementById("root");
    if (!app || app.childNodes.length === 0) return;
    try {
      var copy = clean(app.cloneNode(true));
      var html = copy.innerHTML;
      if (html.length > MAX_CHARS) return;
      store.setItem(KEY, JSON.stringify({ html: html, at: Date.now(), path: location.pathname }));
    } catch (e) {
      // Private browsing or a full store: no copy this time.
    }
  }
  window.addEventListener("pagehide", take);

  var saved = null;
  try {
    saved = JSON.parse(store.getItem(KEY) || "null");
    store.removeItem(KEY);
  } catch (e) {
    saved = null;
  }
  if (!saved || !reloaded() || typeof saved.html !== "string" || saved.path !== location.pathname) return;
  var age = Date.now() - saved.at;
  if (!(age >= 0 && age <= MAX_AGE_MS)) return;

  function show() {
    var holder = document.createElement("div");
    holder.id = "reload-snapshot";
    holder.setAttribute("aria-hidden", "true");
    holder.setAttribute("inert", "");
    var parsed = new DOMParser().parseFromString("<div>" + saved.html + "</div>", "text/html");
    var body = clean(parsed.body.firstChild);
    while (body.firstChild) holder.appendChild(document.adoptNode(body.firstChild));
    document.body.appendChild(holder);
    // The application says when it has drawn; the copy then goes.
    var remove = function () {
      if (holder.parentNode) holder.parentNode.removeChild(holder);
    };
    window.addEventListener("zelvo:app-ready", remove, { once: true });
    setTimeout(remove, MAX_AGE_MS);
  }
  if (document.body) show();
  else document.addEventListener("DOMContentLoaded", show, { once: true });
})();
