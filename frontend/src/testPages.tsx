import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";

import { memoryRouter, RouterContext } from "./router";
import { createServices, ServicesContext, type Services } from "./services";
import type { ShellApi } from "./shell";
import { KEYS, memoryStore } from "./storage";

// A page as the application draws it: under its services and its router.
export function renderPage(services: Services, page: ReactNode) {
  return render(
    <ServicesContext.Provider value={services}>
      <RouterContext.Provider value={services.router}>{page}</RouterContext.Provider>
    </ServicesContext.Provider>,
  );
}

// The page's services inside the shell, signed in, at `at`, with `fetch` as
// the network.
export function signedInServices(shell: ShellApi, fetch: typeof globalThis.fetch, at = "/chat"): Services {
  return createServices({
    insideShell: true,
    shell,
    router: memoryRouter(at),
    local: memoryStore({ [KEYS.accessToken]: "tok" }),
    session: memoryStore(),
    fetch,
  });
}

// What the page sent to the backend.
export interface Sent {
  url: string;
  body: unknown;
}

// The backend as the chat sees it: one model, attachments taken, an answer
// "Read it."; `extra` answers other routes first. Every request is noted.
export function fakeBackend(sent: Sent[], extra: (url: string) => Response | null = () => null) {
  return vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
    const text = typeof init?.body === "string" ? init.body : null;
    sent.push({ url: String(url), body: text ? JSON.parse(text) : (init?.body ?? null) });
    const answer = extra(String(url));
    if (answer) return answer;
    if (String(url).endsWith("/v1/models")) return Response.json({ data: [{ id: "m-a" }] });
    if (String(url).endsWith("/api/chat/attachments")) return Response.json({ id: "att-1" });
    if (String(url).endsWith("/v1/chat/completions"))
      return new Response(`data: ${JSON.stringify({ choices: [{ delta: { content: "Read it." } }] })}\n\ndata: [DONE]\n\n`);
    return new Response("no such route", { status: 404 });
  }) as unknown as typeof fetch;
}
