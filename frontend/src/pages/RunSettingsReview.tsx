import { useEffect, useState } from "react";

import { t } from "../i18n";
import { isShareableModelId } from "../links/hubLink";
import { resolveGgufModel } from "../links/modelHub";
import { RUN_IMPORT_FAILED } from "../links/intake";
import { RUN_SETTINGS } from "../links/runConfig";
import { RUN_MISSING_MODEL, RUN_REVIEW_HINT, saveSharedSettings, type PendingRunImport, type RunImports } from "../links/runImport";
import { useServices } from "../services";
import { errorText } from "../shell";
import { Modal } from "../ui/dialogs";

function shown(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

// The settings of a shared link, shown before anything uses them. Only the
// user's confirmation stores them for the model and puts the model in the
// chat; cancelling leaves everything as it was.
export function RunSettingsReview({
  pending,
  imports,
  onApplied,
}: {
  pending: PendingRunImport;
  imports: RunImports;
  onApplied: (model: string) => void;
}) {
  const { local, toasts } = useServices();
  const { value } = pending;
  const [typedModel, setTypedModel] = useState("");
  const model = value.model ?? typedModel.trim();
  const [check, setCheck] = useState<{ state: "idle" | "checking" | "ok" } | { state: "unchecked"; note: string }>({
    state: "idle",
  });

  // A model of the public hub must have GGUF files, and the shared variant.
  useEffect(() => {
    if (!value.model || !isShareableModelId(value.model)) return;
    let live = true;
    setCheck({ state: "checking" });
    resolveGgufModel(value.model, value.ggufVariant).then(
      (result) => {
        if (!live) return;
        if (result.ok) setCheck({ state: "ok" });
        else {
          toasts.show(RUN_IMPORT_FAILED, result.reason);
          imports.cancel();
        }
      },
      (error) => live && setCheck({ state: "unchecked", note: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [value.model, value.ggufVariant, imports, toasts]);

  const settings = RUN_SETTINGS.filter((setting) => setting.key in value.config);
  const confirm = () => {
    if (!model || !imports.finish(pending.id)) return;
    saveSharedSettings(local, model, value.config);
    onApplied(model);
  };

  return (
    <Modal title={t("Shared run settings")} onClose={() => imports.cancel()}>
      <div className="run-review" data-testid="run-review">
        <p>{t(RUN_REVIEW_HINT)}</p>
        {value.model ? (
          <p>
            {t("Model")}: <code>{value.model}</code>
            {value.ggufVariant && (
              <>
                {" "}
                · {t("GGUF variant")}: <code>{value.ggufVariant}</code>
              </>
            )}
          </p>
        ) : (
          <label className="field">
            <span>{t(RUN_MISSING_MODEL)}</span>
            <input aria-label={t("Model")} value={typedModel} onChange={(e) => setTypedModel(e.target.value)} />
          </label>
        )}
        {check.state === "checking" && <p className="muted">{t("Checking the model on the model hub…")}</p>}
        {check.state === "unchecked" && (
          <p className="muted">{t("The model hub could not be asked about this model: {0}", check.note)}</p>
        )}
        {settings.length === 0 ? (
          <p className="muted">{t("The link carries no settings; the model keeps its own.")}</p>
        ) : (
          <dl className="settings-list">
            {settings.map((setting) => (
              <div key={setting.key}>
                <dt>{t(setting.label)}</dt>
                <dd>
                  <code>{shown(value.config[setting.key])}</code>
                </dd>
              </div>
            ))}
          </dl>
        )}
        <div className="actions">
          <button type="button" onClick={confirm} disabled={!model || check.state === "checking"}>
            {t("Use these settings")}
          </button>
          <button type="button" className="secondary" onClick={() => imports.cancel()}>
            {t("Cancel")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
