import { render } from "@testing-library/react";
import type { ReactNode } from "react";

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
