import type { MouseEvent } from "react";

import { classifyContentLink, openOutside, pagePathOf } from "../links/contentLinks";
import { useServices, type Services } from "../services";
import { CodeBlock, splitCodeBlocks } from "./codeBlocks";

export { openOutside };

// A message's text with its web addresses as links. A click opens the
// address in the browser panel when the user chose so, otherwise outside
// the application.

const ADDRESS = /\bhttps?:\/\/[^\s<>"'`]+/gi;
// Punctuation that ends a sentence rather than the address.
const TRAILING = /[.,;:!?)\]}]+$/;

export function splitLinks(text: string): Array<{ text: string; href?: string }> {
  const parts: Array<{ text: string; href?: string }> = [];
  let at = 0;
  for (const match of text.matchAll(ADDRESS)) {
    const href = match[0].replace(TRAILING, "");
    const start = match.index ?? 0;
    if (start > at) parts.push({ text: text.slice(at, start) });
    parts.push({ text: href, href });
    at = start + href.length;
  }
  if (at < text.length) parts.push({ text: text.slice(at) });
  return parts;
}

type LinkServices = Pick<Services, "shell" | "local" | "toasts" | "insideShell">;

export async function openChatLink(services: LinkServices, url: string): Promise<void> {
  const { shell, insideShell } = services;
  if (shell && insideShell && /^https?:/i.test(url)) {
    const { loadBrowserPrefs, pagePanel } = await import("../browser/panel");
    if (loadBrowserPrefs(services.local).openLinksInBrowser) {
      const panel = pagePanel(shell, services.local, services.toasts);
      panel.addTab(url);
      panel.setOpen(true);
      return;
    }
  }
  openOutside(services, url);
}

type ContentServices = LinkServices & Pick<Services, "router">;

// One handler for every link inside rendered content: the anchor is found
// from the click, its address cleaned and then opened by its kind.
export function onContentLinkClick(services: ContentServices, event: MouseEvent<HTMLElement>): void {
  if (event.defaultPrevented || event.button !== 0) return;
  const anchor = (event.target as Element | null)?.closest?.("a[href]");
  if (!anchor || !event.currentTarget.contains(anchor)) return;
  event.preventDefault();
  const link = classifyContentLink(anchor.getAttribute("href") ?? "");
  switch (link.kind) {
    case "fragment": {
      const target = link.id ? document.getElementById(link.id) : null;
      target?.scrollIntoView?.();
      return;
    }
    case "page": {
      const path = pagePathOf(link.href, window.location.href);
      if (path !== null) services.router.navigate(path);
      return;
    }
    case "web":
      void openChatLink(services, link.url);
      return;
    case "mail":
      openOutside(services, link.url);
      return;
    case "none":
      return;
  }
}

function LinkedText({ text }: { text: string }) {
  const services = useServices();
  return (
    <p onClick={(e) => onContentLinkClick(services, e)}>
      {splitLinks(text).map((part, i) =>
        part.href ? (
          <a key={i} href={part.href} rel="noopener noreferrer">
            {part.text}
          </a>
        ) : (
          part.text
        ),
      )}
    </p>
  );
}

// A message's text: its prose with links, and its fenced code blocks.
export function MessageText({ text }: { text: string }) {
  const segments = splitCodeBlocks(text);
  if (segments.length === 1 && segments[0].kind === "text") return <LinkedText text={text} />;
  return (
    <div className="message-text">
      {segments.map((segment, i) =>
        segment.kind === "text" ? (
          segment.text.trim() ? <LinkedText key={i} text={segment.text} /> : null
        ) : (
          <CodeBlock key={i} language={segment.language} name={segment.name} code={segment.code} />
        ),
      )}
    </div>
  );
}
