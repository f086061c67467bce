import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { useServices } from "../services";
import { PageIntro, usePageReady, useServedModels } from "./common";

export default function ApiPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const { api } = useServices();
  const { models, error, reload } = useServedModels();
  const base = `${api.get() || window.location.origin}/v1`;
  return (
    <div data-page="api">
      <PageIntro>
        <p>{t("Zelvo serves an OpenAI-compatible API. Point other programs at this address:")}</p>
        <code className="copyable">{base}</code>
      </PageIntro>
      <section>
        <h2>{t("Loaded models")}</h2>
        {error && <p className="problem">{error}</p>}
        {models && models.length === 0 && !error && <p className="muted">{t("No model is loaded.")}</p>}
        <ul className="result-list">
          {(models ?? []).map((m) => (
            <li key={m.id}>
              <code>{m.id}</code>
            </li>
          ))}
        </ul>
        <button type="button" className="secondary" onClick={reload}>
          {t("Refresh")}
        </button>
      </section>
    </div>
  );
}
