import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { ConfirmDialog } from "./dialogs";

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
