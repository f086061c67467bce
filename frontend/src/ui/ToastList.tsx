import { t } from "../i18n";
import { useServices, useStore } from "../services";

export function ToastList() {
  const { toasts } = useServices();
  const list = useStore(toasts);
  if (list.length === 0) return null;
  return (
    <div className="toasts" role="status" aria-live="polite">
      {list.map((toast) => (
        <div key={toast.id} className="toast">
          <strong>{toast.title}</strong>
          {toast.body && <p>{toast.body}</p>}
          <button type="button" className="link" aria-label={t("Dismiss")} onClick={() => toasts.dismiss(toast.id)}>
            &#x2715;
          </button>
        </div>
      ))}
    </div>
  );
}
