import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { App } from "./App";
import { detectShell, shellApi } from "./shell";
import "./index.css";

const insideShell = detectShell();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App insideShell={insideShell} shell={insideShell ? shellApi() : null} />
  </StrictMode>,
);
