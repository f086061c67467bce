import { useRef, useState } from "react";

import type { PageProps } from "../appRoutes";
import { BACKEND_ROUTES } from "../backend/routes";
import { responseError } from "../http/client";
import { t } from "../i18n";
import { zoneRefusal } from "../native/drops";
import { consumeLease, type NativeIntent } from "../native/intake";
import { useDropZone, useNativeFiles } from "../native/pageFiles";
import { useServices } from "../services";
import { errorText } from "../shell";
import { formatBytes } from "../ui/format";
import { PageIntro, usePageReady } from "./common";
import { DATASET_EXTENSIONS, datasetTooLarge, datasetUploadLimit, isDataset } from "./datasets";


export default function TrainPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const services = useServices();
  const { shell, toasts, http } = services;
  const files = useNativeFiles();
  const [config, setConfig] = useState<{ name: string; content: string } | null>(null);
  const [dataset, setDataset] = useState<NativeIntent | null>(null);
  const [uploaded, setUploaded] = useState<string | null>(null);
  const [hover, setHover] = useState(false);
  const zone = useRef<HTMLDivElement>(null);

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
        const limit = await datasetUploadLimit(services);
        if (datasetTooLarge(intent, limit)) {
          toasts.show(
            t("{0} is too large", intent.path.displayLabel || intent.displayLabel),
            t("The server takes datasets of up to {0}.", formatBytes(limit!)),
          );
          return;
        }
        setDataset(intent);
        setUploaded(null);
      })();
    },
    setHover,
  );

  // The backend reads the dataset itself: the page hands it the lease.
  const upload = async () => {
    if (!shell || !dataset) return;
    try {
      const lease = await consumeLease(shell, dataset.path.token, "dataset-import");
      setDataset(null);
      const response = await http.request(BACKEND_ROUTES.datasetUpload, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ nativePathLease: lease.nativePathLease, name: lease.displayLabel }),
      });
      if (!response.ok) throw new Error(await responseError(response));
      setUploaded(lease.displayLabel);
    } catch (error) {
      toasts.show(t("Could not import the dataset"), errorText(error));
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
              <button type="button" onClick={() => void upload()}>
                {t("Import dataset")}
              </button>
            </p>
          ) : (
            <p className="muted">{shell ? t("Drop a dataset file here.") : t("Datasets are added in the desktop app.")}</p>
          )}
          {uploaded && <p>{t("Imported {0}.", uploaded)}</p>}
        </div>
      </section>
    </div>
  );
}
