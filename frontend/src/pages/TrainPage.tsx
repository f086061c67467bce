import { useEffect, useRef, useState } from "react";

import type { PageProps } from "../appRoutes";
import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import { zoneRefusal } from "../native/drops";
import { consumeLease, type NativeIntent } from "../native/intake";
import { useDropZone, useNativeFiles } from "../native/pageFiles";
import { useServices } from "../services";
import { errorText } from "../shell";
import { problemOf, responseProblem, type Problem } from "../problems";
import { ProblemText } from "../ui/ProblemText";
import { formatBytes } from "../ui/format";
import { PageIntro, usePageReady } from "./common";
import { DATASET_EXTENSIONS, datasetTooLarge, datasetUploadLimit, isDataset } from "./datasets";

// What the zone takes, said before anything is dropped on it.
export function datasetZoneText(limit: number | null): string {
  const names = DATASET_EXTENSIONS.map((e) => `.${e}`);
  const types = `${names.slice(0, -1).join(", ")} ${t("or")} ${names[names.length - 1]}`;
  return limit === null
    ? t("Drop a dataset file here: {0}.", types)
    : t("Drop a dataset file here: {0}, up to {1}.", types, formatBytes(limit));
}

export default function TrainPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const services = useServices();
  const { shell, toasts, http } = services;
  const files = useNativeFiles();
  const [config, setConfig] = useState<{ name: string; content: string } | null>(null);
  const [dataset, setDataset] = useState<NativeIntent | null>(null);
  const [uploaded, setUploaded] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [hover, setHover] = useState(false);
  // The backend's upload limit, asked once the page shows (null: none said).
  const [limit, setLimit] = useState<number | null>(null);
  const zone = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!shell) return;
    let live = true;
    void datasetUploadLimit(services).then((bytes) => live && setLimit(bytes));
    return () => {
      live = false;
    };
  }, [shell, services]);

  const loadConfig = async (file?: File) => {
    try {
      if (file) setConfig({ name: file.name, content: await file.text() });
      else {
        const picked = await files.pickNativeTrainingConfig();
        if (picked) setConfig(picked);
      }
    } catch (error) {
      toasts.show(t("Could not read the training configuration"), errorText(error));
    }
  };

  useDropZone(
    zone,
    (paths) => {
      if (!shell) return;
      const refusal = zoneRefusal(paths, isDataset, DATASET_EXTENSIONS.map((e) => `.${e}`).join(", "));
      if (refusal) toasts.show(t(refusal.title), refusal.body === undefined ? undefined : t(refusal.body));
      const path = paths.find(isDataset);
      if (!path) return;
      void (async () => {
        let intent: NativeIntent;
        try {
          intent = await shell.invoke<NativeIntent>("register_native_dataset_path", { path });
        } catch (error) {
          toasts.show(t("Could not use the dropped dataset"), errorText(error));
          return;
        }
        const max = await datasetUploadLimit(services);
        setLimit(max);
        if (datasetTooLarge(intent, max)) {
          toasts.show(
            t("{0} is too large", intent.path.displayLabel || intent.displayLabel),
            t("The server takes datasets of up to {0}.", formatBytes(max!)),
          );
          return;
        }
        setDataset(intent);
        setUploaded(null);
        setProblem(null);
      })();
    },
    setHover,
  );

  // The backend reads the dataset itself: the page hands it a lease. The
  // dropped file stays in the zone until the backend has it, so a failed
  // import can be tried again without another drop, for as long as the
  // shell holds its path.
  const upload = async () => {
    if (!shell || !dataset || importing) return;
    const name = dataset.path.displayLabel || dataset.displayLabel;
    setProblem(null);
    if (typeof dataset.path.expiresAtMs === "number" && Date.now() >= dataset.path.expiresAtMs) {
      setDataset(null);
      setProblem({ message: t("{0} needs to be dropped again", name) });
      return;
    }
    setImporting(true);
    try {
      const lease = await consumeLease(shell, dataset.path.token, "dataset-import");
      const response = await http.request(BACKEND_ROUTES.datasetUpload, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ nativePathLease: lease.nativePathLease, name: lease.displayLabel }),
      });
      if (!response.ok) throw await responseProblem(response, t("The server couldn't import {0}.", name));
      setDataset(null);
      setUploaded(lease.displayLabel);
    } catch (error) {
      setProblem(problemOf(error));
    } finally {
      setImporting(false);
    }
  };

  return (
    <div data-page="train">
      <PageIntro>
        <p>
          {t(
            "Fine-tune a model on your own data: choose a base model and a dataset, map the dataset's columns, set up the training (or load a YAML configuration) and follow the runs as they progress.",
          )}
        </p>
      </PageIntro>
      <section>
        <h2>{t("Training configuration")}</h2>
        {shell ? (
          <button type="button" className="secondary" onClick={() => void loadConfig()}>
            {t("Load configuration")}
          </button>
        ) : (
          <label className="button secondary">
            {t("Load configuration")}
            <input
              type="file"
              accept=".yaml,.yml"
              hidden
              onChange={(e) => e.target.files?.[0] && void loadConfig(e.target.files[0])}
            />
          </label>
        )}
        {config && (
          <>
            <p className="muted">{config.name}</p>
            <pre className="config-view">{config.content}</pre>
          </>
        )}
      </section>
      <section>
        <h2>{t("Dataset")}</h2>
        <div ref={zone} className={hover ? "drop-zone hover" : "drop-zone"}>
          {dataset ? (
            <p>
              {dataset.path.displayLabel || dataset.displayLabel}{" "}
              <button type="button" disabled={importing} onClick={() => void upload()}>
                {t("Import dataset")}
              </button>
            </p>
          ) : (
            <p className="muted">{shell ? datasetZoneText(limit) : t("Datasets are added in the desktop app.")}</p>
          )}
          {problem && <ProblemText problem={problem} />}
          {uploaded && <p>{t("Imported {0}.", uploaded)}</p>}
        </div>
      </section>
    </div>
  );
}
