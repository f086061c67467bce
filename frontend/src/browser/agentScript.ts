// The browser agent's script inside a web page. The shell runs it as
// statements of its agent script while the page has no agent, with `key`
// (the agent's global symbol) and `command` (the page command: `op` holds
// the step and, on install, `base` and `span`) in scope. It leaves one object
// under the key: `run(op)` answers a step, `owns(doc)` tells whether `doc`
// names the document shown, and `evaluate(id, doc, fn)` starts an approved
// script whose outcome the "result" step reads later.
//
// Steps and their results (every result is plain JSON):
//   status                -> {doc, url, title, ready}
//   snapshot              -> {doc, url, title, elements: [{ref, tag, role, name, value?}], text, more}
//   click {ref}           -> {doc, done: true} or {error}
//   type {ref, text, submit?} -> {doc, done: true} or {error}
//   scroll {ref?, dy?}    -> {doc, x, y}
//   page                  -> {doc, url, title, html} (the document as HTML, for saving)
//   result {id}           -> {done: false} | {done: true, value} | {done: true, error}
// Element numbers lie in [base, base + span): a number from an earlier
// document never names an element of this one.
export const AGENT_SCRIPT = String.raw`
const op0 = command.op || {};
const base = Number.isInteger(op0.base) ? op0.base : 1;
const span = Number.isInteger(op0.span) ? op0.span : 100000;
const doc = "r" + String(Date.now()) + String(Math.floor(Math.random() * 100)).padStart(2, "0");
const numbers = new WeakMap();
const elements = new Map();
const scripts = new Map();
let next = base;
const MAX_ELEMENTS = 400;
const MAX_TEXT = 4000;
const cut = (s, n) => { s = String(s == null ? "" : s).replace(/\s+/g, " ").trim(); return s.length > n ? s.slice(0, n) : s; };
const interactive = "a[href],button,input,select,textarea,summary,[role=button],[role=link],[role=checkbox],[role=tab],[role=menuitem],[contenteditable=true],[tabindex]:not([tabindex='-1'])";
const visible = (el) => { const r = el.getBoundingClientRect(); const st = getComputedStyle(el); return r.width > 0 && r.height > 0 && st.visibility !== "hidden" && st.display !== "none"; };
const numberOf = (el) => {
  let n = numbers.get(el);
  if (n === undefined) {
    if (next >= base + span) return null;
    n = next++;
    numbers.set(el, n);
    elements.set(n, new WeakRef(el));
  }
  return n;
};
const find = (ref) => { const held = elements.get(ref); const el = held && held.deref(); return el && el.isConnected ? el : null; };
const missing = (ref) => ({ error: "no element " + ref + " on this page; take a snapshot" });
const nameOf = (el) => cut(el.getAttribute("aria-label") || el.getAttribute("alt") || el.getAttribute("title") || el.innerText || el.textContent || el.getAttribute("placeholder") || el.getAttribute("name") || "", 120);
let cursorMark = null;
const showCursor = (el, op) => {
  if (!op.cursor || !document.body) return;
  const r = el.getBoundingClientRect();
  if (!cursorMark) {
    cursorMark = document.createElement("div");
    cursorMark.setAttribute("aria-hidden", "true");
    cursorMark.style.cssText = "position:fixed;z-index:2147483647;width:14px;height:14px;border-radius:50%;pointer-events:none;margin:-7px 0 0 -7px;opacity:0.85";
  }
  cursorMark.style.background = typeof op.cursorColor === "string" ? op.cursorColor : "#3b82f6";
  cursorMark.style.transition = op.cursorStill ? "none" : "left 0.2s, top 0.2s";
  cursorMark.style.left = Math.round(r.left + r.width / 2) + "px";
  cursorMark.style.top = Math.round(r.top + r.height / 2) + "px";
  if (!cursorMark.isConnected) document.body.appendChild(cursorMark);
};
const steps = {
  status: () => ({ doc, url: location.href, title: document.title, ready: document.readyState }),
  snapshot: () => {
    // A page still being parsed has nothing to list yet: asked again.
    if (!document.body || document.readyState === "loading") return null;
    const list = [];
    let more = false;
    for (const el of document.querySelectorAll(interactive)) {
      if (!visible(el)) continue;
      if (list.length >= MAX_ELEMENTS) { more = true; break; }
      const ref = numberOf(el);
      if (ref === null) { more = true; break; }
      const item = { ref, tag: el.tagName.toLowerCase(), role: el.getAttribute("role") || "", name: nameOf(el) };
      if ("value" in el && el.type !== "password" && typeof el.value === "string") item.value = cut(el.value, 200);
      list.push(item);
    }
    return { doc, url: location.href, title: document.title, elements: list, text: cut(document.body.innerText ?? document.body.textContent, MAX_TEXT), more };
  },
  click: (op) => {
    const el = find(op.ref);
    if (!el) return missing(op.ref);
    el.scrollIntoView({ block: "center", inline: "center" });
    showCursor(el, op);
    if (typeof el.focus === "function") el.focus();
    el.click();
    return { doc, done: true };
  },
  type: (op) => {
    const el = find(op.ref);
    if (!el) return missing(op.ref);
    const text = String(op.text == null ? "" : op.text);
    el.scrollIntoView({ block: "center", inline: "center" });
    showCursor(el, op);
    el.focus();
    if (el.isContentEditable) {
      el.textContent = text;
    } else {
      const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      const setter = Object.getOwnPropertyDescriptor(proto, "value");
      if (setter && setter.set && (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) setter.set.call(el, text);
      else return { error: "element " + op.ref + " does not take text" };
    }
    el.dispatchEvent(new Event("input", { bubbles: true }));
    el.dispatchEvent(new Event("change", { bubbles: true }));
    if (op.submit === true) {
      if (el.form && typeof el.form.requestSubmit === "function") el.form.requestSubmit();
      else el.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    }
    return { doc, done: true };
  },
  scroll: (op) => {
    if (op.ref !== undefined) {
      const el = find(op.ref);
      if (!el) return missing(op.ref);
      el.scrollIntoView({ block: "center" });
    } else {
      window.scrollBy(0, Number(op.dy) || Math.round(innerHeight * 0.8));
    }
    return { doc, x: Math.round(scrollX), y: Math.round(scrollY) };
  },
  page: () => {
    if (!document.documentElement || document.readyState === "loading") return null;
    const type = document.doctype ? "<!DOCTYPE " + document.doctype.name + ">\n" : "";
    return { doc, url: location.href, title: document.title, html: type + document.documentElement.outerHTML };
  },
  result: (op) => {
    const held = scripts.get(op.id);
    if (!held) return { done: true, error: "no script " + op.id + " on this page" };
    if (!held.done) return { done: false };
    scripts.delete(op.id);
    return held.error !== undefined ? { done: true, error: held.error } : { done: true, value: held.value };
  },
};
const agent = {
  owns: (ref) => ref === doc,
  run: (op) => {
    const step = op && Object.prototype.hasOwnProperty.call(steps, op.op) ? steps[op.op] : null;
    if (!step) return { error: "unknown step " + String(op && op.op) };
    try {
      return step(op);
    } catch (e) {
      return { error: String((e && e.message) || e) };
    }
  },
  evaluate: (id, ref, fn) => {
    const held = { done: false };
    scripts.set(id, held);
    Promise.resolve()
      .then(fn)
      .then(
        (value) => {
          let plain = null;
          try { plain = value === undefined ? null : JSON.parse(JSON.stringify(value)); } catch (e) { held.error = "the result is not JSON: " + String(e && e.message || e); }
          held.value = plain;
          held.done = true;
        },
        (e) => { held.error = String((e && e.message) || e); held.done = true; },
      );
    return { started: true, id };
  },
};
Object.defineProperty(window, key, { value: agent, enumerable: false, writable: false, configurable: true });
`;
