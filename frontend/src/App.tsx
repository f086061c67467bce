import { useEffect, useState } from "react";

import { describeEvent, listenAll } from "./events";
import { apiBaseForPort, currentPort, errorText, initialApiBase, type ShellApi, type ShellEvent } from "./shell";
import { revealMainWindow, type FrameScheduler } from "./startup";

const MAX_EVENTS = 50;

export interface AppProps {
  insideShell: boolean;
  shell: ShellApi | null;
  schedule?: FrameScheduler;
}

export function App({ insideShell, shell, schedule }: AppProps) {
  const [apiBase, setApiBase] = useState(() => initialApiBase(insideShell));
  const [events, setEvents] = useState<string[]>([]);
  const [problem, setProblem] = useState<string | null>(null);

  useEffect(() => {
    if (!shell) return;
    let active = true;
    let unlisten: (() => void) | null = null;

    const onEvent = (event: ShellEvent) => {
      if (!active) return;
      if (event.event === "server-port") setApiBase(apiBaseForPort(event.payload));
      setEvents((list) => [...list, describeEvent(event)].slice(-MAX_EVENTS));
    };

    (async () => {
      try {
        const stop = await listenAll(shell, onEvent);
        if (active) unlisten = stop;
        else stop();
      } catch (error) {
        if (active) setProblem(errorText(error));
      }
      if (!active) return;
      // The window is shown even when listening failed, so the problem is seen.
      const shown = await revealMainWindow(shell, schedule);
      if (active && shown.error) setProblem(shown.error);
    })();

    return () => {
      active = false;
      unlisten?.();
    };
  }, [shell, schedule]);

  const port = currentPort(apiBase);
  return (
    <main className="app">
      <h1>Zelvo</h1>
      <p data-testid="where">{insideShell ? "Running in the Zelvo desktop shell." : "Running in a browser."}</p>
      {insideShell && (
        <p data-testid="backend">
          {port === null ? "Waiting for the backend to report its port." : `Backend at ${apiBase}.`}
        </p>
      )}
      {problem && (
        <p role="alert" className="problem">
          {problem}
        </p>
      )}
      {insideShell && (
        <section aria-label="Shell events">
          <h2>Shell events</h2>
          {events.length === 0 ? (
            <p className="muted">No events yet.</p>
          ) : (
            <ol data-testid="events">
              {events.map((line, i) => (
                <li key={i}>{line}</li>
              ))}
            </ol>
          )}
        </section>
      )}
    </main>
  );
}
