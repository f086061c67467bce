"""The browser panel's annotation script, as the backend serves it (loaded by
the `zelvo` script beside it; Python 3 standard library only).

  GET /api/browser/annotate.js   the script (application/javascript; a valid
                                 bearer token is required, else 401); each
                                 request is recorded as "annotate script".

The script is the body of a function the shell's annotation wrapper calls
with `post`, which queues messages for the page's next poll. It returns the
object the wrapper drives: start(color), stop(), forget(id) and
number(pairs). Messages, all with type "annotate":
  ready                      the script is in the page (once per document)
  up                         the user let go of the pointer while marking
  escape                     the user pressed Escape while marking
  open   {id}                the user clicked a mark
  mark   {id, rect, quote, alt, image, area}
                             a new mark: selected text (quote), an image
                             (image, alt) or a Shift-drawn area (area)
  rects  {rects: [[id, rect]]}
                             where the marks are now, after a scroll or
                             resize (viewport coordinates)
"""

import __main__ as fake

ANNOTATE_SCRIPT = r"""
const marks = new Map();
let nextId = 1;
let color = "#f5a524";
let on = false;
let drag = null;
const message = (event, data) => post(Object.assign({ type: "annotate", event }, data || {}));
const box = (r) => ({ left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) });
const layer = document.createElement("div");
layer.setAttribute("aria-hidden", "true");
layer.style.cssText = "position:absolute;left:0;top:0;width:0;height:0;z-index:2147483646;pointer-events:none";
const attach = () => { if (!layer.isConnected && document.documentElement) document.documentElement.appendChild(layer); };
const place = (mark) => {
  const r = mark.rect();
  Object.assign(mark.el.style, { left: (r.left + scrollX) + "px", top: (r.top + scrollY) + "px", width: r.width + "px", height: r.height + "px" });
};
const add = (rect, extra) => {
  const id = nextId++;
  const el = document.createElement("div");
  el.style.cssText = "position:absolute;pointer-events:auto;cursor:pointer;border-radius:2px;opacity:0.35;background:" + color;
  const badge = document.createElement("span");
  badge.style.cssText = "position:absolute;left:-8px;top:-8px;font:11px sans-serif;color:#000;background:#fff;border-radius:6px;padding:0 3px";
  el.appendChild(badge);
  el.addEventListener("click", (e) => { e.preventDefault(); e.stopPropagation(); message("open", { id }); });
  const mark = { el, badge, rect };
  marks.set(id, mark);
  attach();
  layer.appendChild(el);
  place(mark);
  message("mark", Object.assign({ id, rect: box(rect()), quote: "", alt: "", image: false, area: false }, extra));
};
const onUp = (e) => {
  if (!on) return;
  if (drag && e.shiftKey) {
    const x = Math.min(drag.x, e.clientX) + scrollX, y = Math.min(drag.y, e.clientY) + scrollY;
    const w = Math.abs(e.clientX - drag.x), h = Math.abs(e.clientY - drag.y);
    drag = null;
    if (w > 4 && h > 4) add(() => ({ left: x - scrollX, top: y - scrollY, width: w, height: h }), { area: true });
  } else {
    drag = null;
    const sel = getSelection();
    if (sel && !sel.isCollapsed && sel.rangeCount > 0) {
      const range = sel.getRangeAt(0).cloneRange();
      const quote = sel.toString();
      sel.removeAllRanges();
      if (quote.trim()) add(() => range.getBoundingClientRect(), { quote });
    }
  }
  message("up");
};
const onDown = (e) => { if (on && e.shiftKey) { drag = { x: e.clientX, y: e.clientY }; e.preventDefault(); } };
const onClick = (e) => {
  if (!on || !(e.target instanceof HTMLImageElement)) return;
  e.preventDefault();
  e.stopPropagation();
  const img = e.target;
  add(() => img.getBoundingClientRect(), { image: true, alt: img.alt || "" });
};
const onKey = (e) => { if (on && e.key === "Escape") message("escape"); };
let frame = 0;
const onMove = () => {
  if (frame || marks.size === 0) return;
  frame = requestAnimationFrame(() => {
    frame = 0;
    const rects = [];
    for (const [id, mark] of marks) { place(mark); if (rects.length < 500) rects.push([id, box(mark.rect())]); }
    message("rects", { rects });
  });
};
addEventListener("pointerdown", onDown, true);
addEventListener("pointerup", onUp, true);
addEventListener("click", onClick, true);
addEventListener("keydown", onKey, true);
addEventListener("scroll", onMove, true);
addEventListener("resize", onMove);
message("ready");
return {
  start(c) { if (typeof c === "string" && c) color = c; on = true; attach(); },
  stop() { on = false; drag = null; },
  forget(id) { const mark = marks.get(id); if (mark) { mark.el.remove(); marks.delete(id); } },
  number(pairs) {
    for (const pair of pairs || []) { const mark = marks.get(pair[0]); if (mark) mark.badge.textContent = String(pair[1]); }
  },
};
"""


@fake.route("GET", "/api/browser/annotate.js")
def get_annotate_script(req, control, body):
    if not fake.bearer_valid(req.headers):
        return fake.json_reply(401, {"detail": "Unauthorized"})
    fake.record("annotate script")
    return 200, ANNOTATE_SCRIPT.encode("utf-8"), {"Content-Type": "application/javascript; charset=utf-8"}
