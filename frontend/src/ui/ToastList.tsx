import { t } from "../i18n";
import { useServices, useStore } from "../services";
import { IconButton } from "./icons";

// The notices sit above everything, dialogs included: an answer to
// something done inside a dialog must be readable while it is open.
export function ToastList() {
  const { toasts } = useServices();
  const list = useStore(toasts);
  if (list.length === 0) return null;
  return (
    <div className="toasts" role="status" aria-live="polite">
      {list.map((toast) => (
        <div key={toast.id} className="toast" data-toast={toast.id}>
          <strong>{toast.title}</strong>
          {toast.body && <p>{toast.body}</p>}
          {toast.details && (
            <details className="details-fold">
              <summary>{t("Details")}</summary>
              <pre>{toast.details}</pre>
            </details>
          )}
          {toast.action && (
            <div className="toast-actions">
              <button
                type="button"
                className="secondary"
                onClick={() => {
                  toasts.dismiss(toast.id);
                  toast.action!.run();
                }}
              >
                {toast.action.label}
              </button>
            </div>
          )}
          <IconButton icon="close" label={t("Dismiss")} className="toast-dismiss" onClick={() => toasts.dismiss(toast.id)} />
        </div>
      ))}
    </div>
  );
}
