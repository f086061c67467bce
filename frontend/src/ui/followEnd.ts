import { useEffect, type RefObject } from "react";

// How close to its end (in pixels) a scrolled list still counts as read to
// the end.
const END_SLACK = 8;

// Keeps a scrolling list (the chat's transcript) at its end while the user
// reads it there: when it gets shorter (a failure or files appear under it)
// or its content grows (a new message, an answer coming in), the last lines
// stay in sight. Once the user scrolls up it stays where they put it, until
// they scroll back to the end. Another `subject` (another chat) opens at its
// end again.
export function useFollowEnd(list: RefObject<HTMLElement | null>, subject: string): void {
  useEffect(() => {
    const el = list.current;
    if (!el) return;
    let atEnd = true;
    const onScroll = () => {
      atEnd = el.scrollHeight - el.scrollTop - el.clientHeight <= END_SLACK;
    };
    const follow = () => {
      if (atEnd) el.scrollTop = el.scrollHeight;
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    const resizes = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(follow);
    resizes?.observe(el);
    const mutations = new MutationObserver(follow);
    mutations.observe(el, { childList: true, subtree: true, characterData: true });
    follow();
    return () => {
      el.removeEventListener("scroll", onScroll);
      resizes?.disconnect();
      mutations.disconnect();
    };
  }, [list, subject]);
}
