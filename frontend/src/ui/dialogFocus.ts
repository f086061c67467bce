import { useEffect, useLayoutEffect, useState, type RefObject } from "react";

// The keyboard of a modal dialog: it starts in the dialog, Tab and
// Shift+Tab go round the dialog's own controls while it is the topmost one
// (never on to the page or the window's title-bar buttons behind it), and
// on closing it goes back to the control that had it when the dialog
// opened, when that control is still in the page.

// How the window stacks its dialogs: every modal dialog draws over the
// update screen (their backdrops' z-index in index.css).
export enum DialogLayer {
  UpdateScreen = 0,
  Modal = 1,
}

interface OpenDialog {
  element: HTMLElement;
  layer: DialogLayer;
}

const openDialogs: OpenDialog[] = [];

// The dialog the user sees on top: the highest layer, and within a layer
// the one drawn last (a confirmation opened from the settings lies inside
// them, so after them in the page).
function topmostDialog(): HTMLElement | null {
  let top: OpenDialog | null = null;
  for (const dialog of openDialogs) {
    if (
      !top ||
      dialog.layer > top.layer ||
      (dialog.layer === top.layer && top.element.compareDocumentPosition(dialog.element) & Node.DOCUMENT_POSITION_FOLLOWING)
    )
      top = dialog;
  }
  return top?.element ?? null;
}

export function isTopmostDialog(element: HTMLElement | null): boolean {
  return element !== null && topmostDialog() === element;
}

const CANDIDATES = [
  "a[href]",
  "area[href]",
  "button",
  "input:not([type='hidden'])",
  "select",
  "textarea",
  "iframe",
  "details > summary:first-of-type",
  "audio[controls]",
  "video[controls]",
  "[contenteditable]:not([contenteditable='false'])",
  "[tabindex]",
].join(",");

function shown(element: HTMLElement, dialog: HTMLElement): boolean {
  for (let node: HTMLElement | null = element; node && node !== dialog; node = node.parentElement) {
    if (node.hidden || node.inert) return false;
    // Only the summary of a closed details element is drawn.
    const details = node.parentElement;
    if (details instanceof HTMLDetailsElement && !details.open && !node.matches("summary:first-of-type")) return false;
  }
  // Styles that hide a control (where the engine can tell).
  return typeof element.checkVisibility === "function" ? element.checkVisibility({ visibilityProperty: true }) : true;
}

// The controls Tab stops at, in page order. A group of radio buttons is one
// stop, as in the browser: its checked button, else its first.
function tabStops(dialog: HTMLElement): HTMLElement[] {
  const stops: HTMLElement[] = [];
  const groupsSeen = new Set<string>();
  const checkedGroups = new Set<string>();
  for (const radio of dialog.querySelectorAll<HTMLInputElement>("input[type='radio']:checked"))
    if (radio.name) checkedGroups.add(radio.name);
  for (const element of dialog.querySelectorAll<HTMLElement>(CANDIDATES)) {
    if (element.tabIndex < 0 || element.matches(":disabled") || !shown(element, dialog)) continue;
    if (element instanceof HTMLInputElement && element.type === "radio" && element.name) {
      const group = element.name;
      if (checkedGroups.has(group) ? !element.checked : groupsSeen.has(group)) continue;
      groupsSeen.add(group);
    }
    stops.push(element);
  }
  return stops;
}

// Moves the keyboard to the next (or previous) control of the dialog, round
// from the last to the first; from outside the dialog, or from the dialog
// itself, to its first (or last). A dialog without controls keeps it.
function moveFocus(dialog: HTMLElement, backwards: boolean): void {
  const stops = tabStops(dialog);
  const active = document.activeElement;
  const step = backwards ? -1 : 1;
  const at = stops.findIndex((stop) => stop === active);
  let next: number;
  if (at >= 0) next = at + step;
  else if (active && active !== dialog && dialog.contains(active)) {
    // A control Tab passes over (one with a tabindex of -1): the stop
    // beside it in page order.
    const after = stops.findIndex((stop) => active.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING);
    const firstAfter = after < 0 ? stops.length : after;
    next = backwards ? firstAfter - 1 : firstAfter;
  } else next = backwards ? stops.length - 1 : 0;
  // A control that refuses the focus is passed over.
  for (let tried = 0; tried < stops.length; tried++) {
    const stop = stops[((next % stops.length) + stops.length) % stops.length];
    stop.focus();
    if (document.activeElement === stop) return;
    next += step;
  }
  dialog.focus();
}

// Gives the dialog drawn by `ref` the keyboard rules of a modal dialog, for
// as long as the component lives.
export function useDialogFocus(ref: RefObject<HTMLElement | null>, layer: DialogLayer): void {
  // Read while the dialog is first drawn, before a control of its own
  // takes the focus.
  const [opener] = useState(() => document.activeElement);

  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const entry = { element, layer };
    openDialogs.push(entry);
    return () => {
      openDialogs.splice(openDialogs.indexOf(entry), 1);
      // Only once the dialog has left the page (not when React merely
      // runs its effects again), and only when the focus went with it.
      queueMicrotask(() => {
        if (element.isConnected || !(opener instanceof HTMLElement) || !opener.isConnected) return;
        const now = document.activeElement;
        if (now === null || now === document.body) opener.focus();
      });
    };
  }, [ref, layer, opener]);

  // The keyboard starts in the dialog: on the control its content chose,
  // else on the dialog itself; not when it opens under another.
  useEffect(() => {
    const element = ref.current;
    if (element && isTopmostDialog(element) && !element.contains(document.activeElement)) element.focus();
  }, [ref]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // WebKitGTK reports Shift+Tab under X11 (the ISO_Left_Tab key) as an
      // "Unidentified" key: the physical key tells it.
      const tab = event.key === "Tab" || event.code === "Tab";
      if (!tab || event.defaultPrevented || event.ctrlKey || event.altKey || event.metaKey) return;
      const element = ref.current;
      if (!element || !isTopmostDialog(element)) return;
      event.preventDefault();
      moveFocus(element, event.shiftKey);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [ref]);
}
