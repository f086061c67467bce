import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useRef, useState, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { DialogLayer, useDialogFocus } from "./dialogFocus";
import { ConfirmDialog, Modal } from "./dialogs";

afterEach(cleanup);

describe("a confirmation", () => {
  it.each([
    ["Shut down", false, "Shut down"],
    ["Log out", true, "Cancel"],
    ["Repair", true, "Cancel"],
    ["Delete", true, "Cancel"],
  ])("for %s (destructive: %s) opens with the keyboard on %s, and keeps it there", (confirm, destructive, focused) => {
    const onConfirm = vi.fn();
    const dialog = (onClose: () => void) => (
      <ConfirmDialog title={`${confirm}?`} confirm={confirm} destructive={destructive} onConfirm={onConfirm} onClose={onClose} />
    );
    const first = vi.fn();
    const { rerender } = render(dialog(first));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: focused }));
    // Its owner draws it again (a new close callback each time): the
    // keyboard stays where it was.
    const onClose = vi.fn();
    rerender(dialog(onClose));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: focused }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();
    expect(onConfirm).not.toHaveBeenCalled();
  });
});

describe("a modal dialog's keyboard", () => {
  // A dialog with what Tab must pass over: a disabled button, a hidden
  // field, a control with tabindex -1, the unchecked button of a radio
  // group, and the content of a closed fold.
  function Controls({ name }: { name: string }) {
    return (
      <>
        <input aria-label={`${name} text`} />
        <button type="button" disabled>
          {`${name} disabled`}
        </button>
        <input aria-label={`${name} hidden`} hidden />
        <button type="button" tabIndex={-1}>
          {`${name} skipped`}
        </button>
        <label>
          <input type="radio" name={`${name}-choice`} aria-label={`${name} one`} />
        </label>
        <label>
          <input type="radio" name={`${name}-choice`} aria-label={`${name} two`} defaultChecked />
        </label>
        <details>
          <summary>{`${name} fold`}</summary>
          <button type="button">{`${name} folded`}</button>
        </details>
        <button type="button">{`${name} last`}</button>
      </>
    );
  }
  const control = (name: string) => screen.queryByLabelText(name) ?? screen.getByText(name);
  // jsdom moves no focus on Tab: the dialog must.
  // WebKitGTK under X11 names Shift+Tab's key (ISO_Left_Tab) "Unidentified";
  // only its code says Tab.
  const tab = (shift = false, key = "Tab") =>
    fireEvent.keyDown(document.activeElement ?? document.body, { key, code: "Tab", shiftKey: shift });

  it.each([
    { keys: "Tab on the last control", from: "A last", shift: false, to: "Close" },
    { keys: "Shift+Tab on the first control", from: "Close", shift: true, to: "A last" },
    { keys: "Tab over what it skips", from: "A text", shift: false, to: "A two" },
    { keys: "Tab from the radio group", from: "A two", shift: false, to: "A fold" },
    { keys: "Tab over a closed fold", from: "A fold", shift: false, to: "A last" },
    { keys: "Shift+Tab over what it skips", from: "A two", shift: true, to: "A text" },
    { keys: "Tab from the dialog itself", from: null, shift: false, to: "Close" },
    { keys: "Shift+Tab from the dialog itself", from: null, shift: true, to: "A last" },
    { keys: "Shift+Tab as WebKitGTK reports it", from: "Close", shift: true, to: "A last", key: "Unidentified" },
  ])("$keys goes to $to", ({ from, shift, to, key }) => {
    render(
      <>
        <button type="button">Behind</button>
        <Modal title="A" onClose={() => {}}>
          <Controls name="A" />
        </Modal>
      </>,
    );
    if (from) control(from).focus();
    else screen.getByRole("dialog").focus();
    tab(shift, key);
    expect(document.activeElement).toBe(control(to));
  });

  it("from the page behind, comes back into the dialog", () => {
    render(
      <>
        <button type="button">Behind</button>
        <Modal title="A" onClose={() => {}}>
          <Controls name="A" />
        </Modal>
      </>,
    );
    screen.getByRole("button", { name: "Behind" }).focus();
    tab();
    expect(document.activeElement).toBe(control("Close"));
  });

  // A dialog of the update screen's layer, without controls of its own.
  function Screen({ children }: { children?: ReactNode }) {
    const ref = useRef<HTMLDivElement>(null);
    useDialogFocus(ref, DialogLayer.UpdateScreen);
    return (
      <div ref={ref} role="dialog" aria-label="Updating" tabIndex={-1}>
        {children}
      </div>
    );
  }

  it.each([
    ["a confirmation inside the settings", "inner"],
    ["the later of two side by side", "sibling"],
    ["a dialog over the update screen that came after it", "screen"],
  ])("only the topmost acts: %s", (_, layout) => {
    const onClose = { A: vi.fn(), B: vi.fn() };
    const b = (
      <Modal title="B" onClose={onClose.B}>
        <Controls name="B" />
      </Modal>
    );
    render(
      layout === "inner" ? (
        <Modal title="A" onClose={onClose.A}>
          <Controls name="A" />
          {b}
        </Modal>
      ) : layout === "sibling" ? (
        <>
          <Modal title="A" onClose={onClose.A}>
            <Controls name="A" />
          </Modal>
          {b}
        </>
      ) : (
        <>
          {b}
          <Screen>
            <button type="button">Retry</button>
          </Screen>
        </>
      ),
    );
    // The later dialog took the keyboard when it opened.
    expect(document.activeElement).toBe(screen.getByRole("dialog", { name: "B" }));
    const closeB = screen.getAllByLabelText("Close").find((c) => c.closest("[aria-label='B']"))!;
    control("B last").focus();
    tab();
    expect(document.activeElement).toBe(closeB);
    tab(true);
    expect(document.activeElement).toBe(control("B last"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose.B).toHaveBeenCalledTimes(1);
    expect(onClose.A).not.toHaveBeenCalled();
  });

  it("without controls keeps the keyboard on itself", () => {
    render(
      <>
        <button type="button">Behind</button>
        <Screen />
      </>,
    );
    const dialog = screen.getByRole("dialog");
    expect(document.activeElement).toBe(dialog);
    for (const shift of [false, true]) {
      tab(shift);
      expect(document.activeElement).toBe(dialog);
    }
  });

  // The page's button that opens a dialog, and removes itself on request.
  function Opener() {
    const [open, setOpen] = useState(false);
    const [there, setThere] = useState(true);
    return (
      <>
        <button type="button">Elsewhere</button>
        {there && (
          <button type="button" onClick={() => setOpen(true)}>
            Delete
          </button>
        )}
        {open && (
          <ConfirmDialog
            title="Delete?"
            confirm="Delete it"
            destructive
            onConfirm={() => {
              setThere(false);
              setOpen(false);
            }}
            onClose={() => setOpen(false)}
          />
        )}
      </>
    );
  }

  it("gives the keyboard back to its opener on closing, when the opener is still there", async () => {
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "Delete" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.keyDown(window, { key: "Escape" });
    await act(async () => {});
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);

    // Closing through its action, which takes the opener away: the focus
    // goes nowhere it should not.
    fireEvent.click(opener);
    fireEvent.click(screen.getByRole("button", { name: "Delete it" }));
    await act(async () => {});
    expect(screen.queryByRole("button", { name: "Delete" })).toBeNull();
    expect(document.activeElement).toBe(document.body);
  });
});
