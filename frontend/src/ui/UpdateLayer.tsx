import { useRef, type ReactNode } from "react";

import { readableLine } from "../backend/controller";
import { t } from "../i18n";
import { useServices, useStore } from "../services";
import type { UpdateController } from "../update/controller";
import { CopyDiagnostics } from "./Diagnostics";
import { DialogLayer, useDialogFocus } from "./dialogFocus";

// The screen over the window while an update runs or after it failed: a
// modal dialog, which holds the keyboard from when it appears until it goes.
function UpdateScreen({ title, status, children }: { title: string; status: string; children: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  useDialogFocus(ref, DialogLayer.UpdateScreen);
  return (
    <div
      ref={ref}
      className="update-screen"
      role="dialog"
      aria-modal="true"
      aria-label={title}
      data-update-status={status}
      tabIndex={-1}
    >
      {children}
    </div>
  );
}

// The shell's self-update: a banner while an update waits, a screen over the
// window while one runs or after it failed.
export function UpdateLayer({ update }: { update: UpdateController }) {
  const state = useStore(update);
  const { backend } = useServices();
  useStore(backend);
  const info = state.info;
  const busy = state.status === "updating-backend" || state.status === "downloading" || state.status === "installing";
  const failed = state.status === "error" && !state.dismissed;
  const manual = state.policy.mode === "manual_linux_package";

  if (busy || failed) {
    let title = t("desktopUpdate.failed");
    if (state.status === "updating-backend") title = t("desktopUpdate.updatingBackend");
    if (state.status === "downloading") title = t("desktopUpdate.downloading", info?.version ?? "");
    if (state.status === "installing") title = t("desktopUpdate.installing", info?.version ?? "");
    return (
      <UpdateScreen title={title} status={state.status}>
        <section className="startup-card">
          <h1>{title}</h1>
          {busy && <progress max={100} value={state.status === "updating-backend" ? undefined : state.progress} />}
          {failed && state.error && (
            <p role="alert" className="problem">
              {state.error}
            </p>
          )}
          {failed && (
            <>
              <div className="actions">
                <button type="button" onClick={() => void update.retry()}>
                  {t("desktopUpdate.retry")}
                </button>
                <button type="button" className="secondary" onClick={() => void update.skipAndRestart()}>
                  {t("desktopUpdate.skipRestart")}
                </button>
                <button type="button" className="secondary" onClick={() => update.dismiss()}>
                  {t("desktopUpdate.later")}
                </button>
              </div>
              <CopyDiagnostics snapshot={() => update.diagnosticsSnapshot()} />
            </>
          )}
          {state.lines.length > 0 && <pre className="update-lines">{state.lines.slice(-50).map(readableLine).join("\n")}</pre>}
        </section>
      </UpdateScreen>
    );
  }

  if (state.status !== "available" || !info || state.dismissed) return null;
  return (
    <div className="update-banner" role="status">
      <span>{t("desktopUpdate.available", info.version)}</span>
      {info.body && <span className="muted update-notes">{info.body}</span>}
      <button type="button" disabled={!update.canInstall()} onClick={() => void update.install()}>
        {manual ? t("desktopUpdate.openReleasePage") : t("desktopUpdate.install")}
      </button>
      <button type="button" className="secondary" onClick={() => update.dismiss()}>
        {t("desktopUpdate.later")}
      </button>
      {state.lastFailure && <CopyDiagnostics snapshot={() => update.diagnosticsSnapshot()} />}
    </div>
  );
}
