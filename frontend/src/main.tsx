import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { Router } from "./router";
import { createServices } from "./services";
import { detectShell, shellApi } from "./shell";
import { Root } from "./ui/Root";
import { watchAccountChanges, currentAccount } from "./auth/account";
import "./index.css";

const insideShell = detectShell();
const router = new Router({
  location: window.location,
  pushState: (state, title, url) => window.history.pushState(state, title, url),
  replaceState: (state, title, url) => window.history.replaceState(state, title, url),
  addEventListener: window.addEventListener.bind(window),
});
const services = createServices({ insideShell, shell: insideShell ? shellApi() : null, router });

// Another page of this origin signed in as someone else: follow it.
const signedInAs = currentAccount(services.local);
watchAccountChanges(
  window,
  () => signedInAs,
  () => window.location.reload(),
);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root services={services} />
  </StrictMode>,
);
