import { act, cleanup, render } from "@testing-library/react";
import { useRef } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { useFollowEnd } from "./followEnd";

// jsdom lays nothing out: each item is 50 px high and the list shows 100.
// Nor does it clamp scrollTop, so a list at its end reads its full height.
function Transcript({ items, subject }: { items: number; subject: string }) {
  const list = useRef<HTMLOListElement>(null);
  useFollowEnd(list, subject);
  return (
    <ol
      ref={(el) => {
        list.current = el;
        if (!el) return;
        Object.defineProperty(el, "clientHeight", { configurable: true, value: 100 });
        Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => el.children.length * 50 });
      }}
    >
      {Array.from({ length: items }, (_, i) => (
        <li key={i}>{i}</li>
      ))}
    </ol>
  );
}

const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

afterEach(cleanup);

describe("a transcript that follows its end", () => {
  it("keeps its last message in sight while read at the end, stays where the user scrolled, and opens another chat at its end", async () => {
    const view = render(<Transcript items={4} subject="a" />);
    const list = view.container.querySelector("ol")!;
    await settle();
    expect(list.scrollTop).toBe(200);

    // A new message while the user reads the end: it comes into sight.
    view.rerender(<Transcript items={6} subject="a" />);
    await settle();
    expect(list.scrollTop).toBe(300);

    // The user scrolled up to read: an answer growing below leaves them there.
    list.scrollTop = 40;
    list.dispatchEvent(new Event("scroll"));
    view.rerender(<Transcript items={8} subject="a" />);
    await settle();
    expect(list.scrollTop).toBe(40);

    // Another chat opens at its end.
    view.rerender(<Transcript items={5} subject="b" />);
    await settle();
    expect(list.scrollTop).toBe(250);
  });
});
