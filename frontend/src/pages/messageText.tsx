import type { MouseEvent } from "react";

import { useServices, type Services } from "../services";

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

// Only web and mail addresses leave the application.
export function openOutside(services: Pick<Services, "shell">, url: string): void {
  const trimmed = url.trim();
  if (!/^(?:https?|mailto):/i.test(trimmed)) return;
  if (services.shell) {
    services.shell
      .invoke("plugin:opener|open_url", { url: trimmed })
      .catch((error: unknown) => console.error("Couldn't open the link", error));
  } else {
    window.open(trimmed, "_blank", "noopener,noreferrer");
  }
}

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

export function MessageText({ text }: { text: string }) {
  const services = useServices();
  const onClick = (event: MouseEvent<HTMLAnchorElement>, href: string) => {
    event.preventDefault();
    void openChatLink(services, href);
  };
  return (
    <p>
      {splitLinks(text).map((part, i) =>
        part.href ? (
          <a key={i} href={part.href} rel="noopener noreferrer" onClick={(e) => onClick(e, part.href!)}>
            {part.text}
          </a>
        ) : (
          part.text
        ),
      )}
    </p>
  );
}
