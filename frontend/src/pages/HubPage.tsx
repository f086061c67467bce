import { useEffect, useState } from "react";

import type { PageProps } from "../appRoutes";
import { t } from "../i18n";
import { Link, useSearchParams } from "../router";
import { hubProblem, type Problem } from "../problems";
import { ProblemText } from "../ui/ProblemText";
import { usePageReady, useServedModels } from "./common";
import { ModelDownloadLocation, ModelFolders } from "./folders";

import { MODEL_HUB } from "../links/modelHub";
export { MODEL_HUB };

const SECTIONS: Record<string, string> = {
  trending: "sort=trendingScore",
  latest: "sort=lastModified",
  finetune: "sort=downloads&filter=text-generation",
};

interface HubItem {
  id: string;
  downloads?: number;
  likes?: number;
  pipeline_tag?: string;
}

interface HubModel extends HubItem {
  siblings?: Array<{ rfilename: string }>;
  cardData?: { license?: string };
}

export function hubSearchUrl(kind: string, query: string, section: string | null, capability: string | null): string {
  const path = kind === "datasets" ? "/api/datasets" : "/api/models";
  const parts = [SECTIONS[section ?? ""] ?? "sort=downloads", "limit=30"];
  if (query) parts.push(`search=${encodeURIComponent(query)}`);
  if (capability && kind !== "datasets") parts.push(`pipeline_tag=${encodeURIComponent(capability)}`);
  return `${MODEL_HUB}${path}?${parts.join("&")}`;
}

function Discover({ kind, section, capability }: { kind: string; section: string | null; capability: string | null }) {
  const [query, setQuery] = useState("");
  const [items, setItems] = useState<HubItem[] | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    const timer = setTimeout(() => {
      fetch(hubSearchUrl(kind, query, section, capability), { signal: controller.signal })
        .then((r) => (r.ok ? r.json() : Promise.reject(new Error(t("The model hub answered {0}.", r.status)))))
        .then((list: HubItem[]) => {
          setItems(Array.isArray(list) ? list : []);
          setProblem(null);
        })
        .catch((e) => {
          if (!controller.signal.aborted) setProblem(hubProblem(e));
        });
    }, 250);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [kind, query, section, capability]);
  return (
    <>
      <input
        type="search"
        placeholder={t("Search the model hub")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {problem && <ProblemText problem={problem} />}
      <ul className="result-list">
        {(items ?? []).map((item) => (
          <li key={item.id}>
            {kind === "datasets" ? (
              <span>{item.id}</span>
            ) : (
              <Link to={`/hub?model=${encodeURIComponent(item.id)}`}>{item.id}</Link>
            )}{" "}
            <span className="muted">
              {item.pipeline_tag ? `${item.pipeline_tag} · ` : ""}
              {t("{0} downloads", item.downloads ?? 0)}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}

function ModelDetail({ id, file }: { id: string; file: string | null }) {
  const [model, setModel] = useState<HubModel | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    fetch(`${MODEL_HUB}/api/models/${id.split("/").map(encodeURIComponent).join("/")}`, { signal: controller.signal })
      .then((r) => (r.ok ? r.json() : Promise.reject(new Error(t("The model hub answered {0}.", r.status)))))
      .then(setModel)
      .catch((e) => !controller.signal.aborted && setProblem(hubProblem(e)));
    return () => controller.abort();
  }, [id]);
  return (
    <section className="hub-model">
      <h2>{id}</h2>
      {problem && <ProblemText problem={problem} />}
      {model && (
        <>
          <p className="muted">
            {[model.pipeline_tag, model.cardData?.license, t("{0} downloads", model.downloads ?? 0)]
              .filter(Boolean)
              .join(" · ")}
          </p>
          <h3>{t("Files")}</h3>
          <ul className="files">
            {(model.siblings ?? []).map((s) => (
              <li key={s.rfilename} className={s.rfilename === file ? "active" : undefined}>
                <code>{s.rfilename}</code>
              </li>
            ))}
          </ul>
        </>
      )}
      <Link to="/hub">{t("Back to search")}</Link>
    </section>
  );
}

function DownloadedModels() {
  const { models, error } = useServedModels();
  if (error) return <p className="problem">{error}</p>;
  if (!models) return <div className="spinner" aria-hidden="true" />;
  if (models.length === 0) return <p className="muted">{t("No models on this computer yet.")}</p>;
  return (
    <ul className="result-list">
      {models.map((m) => (
        <li key={m.id}>
          <code>{m.id}</code>
        </li>
      ))}
    </ul>
  );
}

function Downloaded() {
  return (
    <>
      <DownloadedModels />
      <ModelFolders />
      <ModelDownloadLocation />
    </>
  );
}

export default function HubPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const params = useSearchParams();
  const tab = params.get("tab") === "downloaded" ? "downloaded" : "discover";
  const kind = params.get("kind") === "datasets" ? "datasets" : "models";
  const model = params.get("model");
  const file = model ? params.get("file") : null;
  const section = params.get("section");
  const capability = params.get("capability") ?? params.get("audioTask");
  return (
    <div className="hub" data-page="hub">
      <div className="tabs" role="tablist">
        <Link to="/hub?tab=discover" role="tab" aria-selected={tab === "discover"}>
          {t("Discover")}
        </Link>
        <Link to="/hub?tab=downloaded" role="tab" aria-selected={tab === "downloaded"}>
          {t("Downloaded")}
        </Link>
        {tab === "discover" && (
          <>
            <Link to="/hub?kind=models" aria-current={kind === "models" ? "true" : undefined}>
              {t("Models")}
            </Link>
            <Link to="/hub?kind=datasets" aria-current={kind === "datasets" ? "true" : undefined}>
              {t("Datasets")}
            </Link>
          </>
        )}
      </div>
      {model ? (
        <ModelDetail id={model} file={file} />
      ) : tab === "downloaded" ? (
        <Downloaded />
      ) : (
        <Discover kind={kind} section={section} capability={capability} />
      )}
    </div>
  );
}
