import { useEffect, useState, type ReactNode } from "react";

import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import { useServices } from "../services";
import { errorText } from "../shell";

export function usePageReady(onReady: () => void): void {
  useEffect(() => {
    onReady();
  }, [onReady]);
}

// A page whose work happens in the backend: what it is for, and what the
// address asked for.
export function PageIntro({ children }: { children: ReactNode }) {
  return <div className="page-intro">{children}</div>;
}

export function SearchKeys({ keys }: { keys: Array<[string, string | null]> }) {
  const given = keys.filter(([, v]) => v !== null && v !== "");
  if (given.length === 0) return null;
  return (
    <dl className="search-keys">
      {given.map(([k, v]) => (
        <div key={k}>
          <dt>{t(k)}</dt>
          <dd>
            <code>{v}</code>
          </dd>
        </div>
      ))}
    </dl>
  );
}

export interface ModelEntry {
  id: string;
  owned_by?: string;
}

// The models the backend serves, from its OpenAI-compatible list.
export function useServedModels(): { models: ModelEntry[] | null; error: string | null; reload: () => void } {
  const { http } = useServices();
  const [models, setModels] = useState<ModelEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    http
      .json<{ data?: ModelEntry[] }>(BACKEND_ROUTES.models)
      .then((body) => {
        if (!live) return;
        setModels(Array.isArray(body.data) ? body.data.filter((m) => typeof m?.id === "string") : []);
        setError(null);
      })
      .catch((e) => {
        if (!live) return;
        setModels([]);
        setError(errorText(e));
      });
    return () => {
      live = false;
    };
  }, [http, round]);
  return { models, error, reload: () => setRound((r) => r + 1) };
}
