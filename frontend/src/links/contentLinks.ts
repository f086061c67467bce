import type { ShellApi } from "../shell";

// Clicks on links in rendered content (chat messages and what the assistant
// writes). An address there is written by a model or pasted by a user, so it
// is cleaned before anything opens it, and only web and mail addresses ever
// leave the application.

export type ContentLink =
  // "#name": moves within the page.
  | { kind: "fragment"; id: string }
  // A relative address: the page's own route.
  | { kind: "page"; href: string }
  // http or https: offered to the browser panel first, else opened outside.
  | { kind: "web"; url: string }
  // mailto: opened outside.
  | { kind: "mail"; url: string }
  // Nothing opens (empty, unparsable, or a scheme the application never opens).
  | { kind: "none" };

const LINE_BREAKS_AND_TABS = /[\t\n\r]/g;
// C0 controls, space, DEL and C1 controls around the address.
const SURROUNDING_CONTROLS = /^[\u0000-\u0020\u007f-\u009f]+|[\u0000-\u0020\u007f-\u009f]+$/g;
const SCHEME = /^([a-z][a-z0-9+.-]*):/i;

// The address as the application reads it: tabs and line breaks removed,
// surrounding control characters trimmed, "http:host/..." completed to a
// full address and "//host/..." given the secure web scheme. Null when
// nothing is left or a web address does not parse.
export function normalizeContentHref(raw: string): string | null {
  const href = raw.replace(LINE_BREAKS_AND_TABS, "").replace(SURROUNDING_CONTROLS, "");
  if (!href) return null;
  if (href.startsWith("//")) return parseWeb(`https:${href}`);
  if (/^https?:/i.test(href) && !/^https?:\/\//i.test(href)) return parseWeb(href);
  return href;
}

function parseWeb(href: string): string | null {
  try {
    return new URL(href).href;
  } catch {
    return null;
  }
}

export function classifyContentLink(raw: string): ContentLink {
  const href = normalizeContentHref(raw);
  if (href === null) return { kind: "none" };
  if (href.startsWith("#")) {
    let id = href.slice(1);
    try {
      id = decodeURIComponent(id);
    } catch {
      // A broken escape is looked up as written.
    }
    return { kind: "fragment", id };
  }
  const scheme = SCHEME.exec(href)?.[1].toLowerCase();
  if (scheme === undefined) return { kind: "page", href };
  if (scheme === "http" || scheme === "https") return { kind: "web", url: href };
  if (scheme === "mailto") return { kind: "mail", url: href };
  return { kind: "none" };
}

// The path, query and fragment of a relative address, read against the
// page's own location; null when it would leave the page's origin.
export function pagePathOf(href: string, base: string): string | null {
  try {
    const baseUrl = new URL(base);
    const url = new URL(href, baseUrl);
    // Compared by scheme and host: the shell's own scheme has no origin.
    if (url.protocol !== baseUrl.protocol || url.host !== baseUrl.host) return null;
    return url.pathname + url.search + url.hash;
  } catch {
    return null;
  }
}

// Only web and mail addresses leave the application: in the shell through
// its opener (a failure is only logged), in a browser in a new window that
// gets neither an opener nor a referrer.
export function openOutside(services: { shell: Pick<ShellApi, "invoke"> | null }, url: string): void {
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
