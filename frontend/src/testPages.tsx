import { render } from "@testing-library/react";
import type { ReactNode } from "react";

import { RouterContext } from "./router";
import { ServicesContext, type Services } from "./services";

// A page as the application draws it: under its services and its router.
export function renderPage(services: Services, page: ReactNode) {
  return render(
    <ServicesContext.Provider value={services}>
      <RouterContext.Provider value={services.router}>{page}</RouterContext.Provider>
    </ServicesContext.Provider>,
  );
}
