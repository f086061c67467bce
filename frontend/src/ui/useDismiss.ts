import { useEffect, useRef, type RefObject } from "react";

// Closes a popover on Escape and on a press anywhere outside the elements
// `inside` names (the popover and the button that opens it, which toggles
// it itself).
export function useDismiss(open: boolean, close: () => void, inside: Array<RefObject<HTMLElement | null>>) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") latest.current();
    };
    const onPress = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && inside.some((ref) => ref.current?.contains(target))) return;
      latest.current();
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress, true);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress, true);
    };
    // The refs are stable; only opening and closing matters.
  }, [open]);
}
