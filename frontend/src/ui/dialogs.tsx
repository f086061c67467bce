import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { loadThreads, searchThreads } from "../chatStore";
import { t } from "../i18n";
import { useRouter } from "../router";
import { useServices } from "../services";
import { DialogLayer, isTopmostDialog, useDialogFocus } from "./dialogFocus";
import { SIDEBAR_ITEMS } from "./Sidebar";

export function Modal({
  title,
  onClose,
  children,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useDialogFocus(ref, DialogLayer.Modal);
  useEffect(() => {
    // Escape closes the topmost dialog only (a confirmation opened from
    // the settings leaves the settings open).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || !isTopmostDialog(ref.current)) return;
      close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        ref={ref}
        className={wide ? "modal wide" : "modal"}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <div className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="link" aria-label={t("Close")} onClick={onClose}>
            &#x2715;
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

// A question before an action. Enter answers with the focused button:
// the confirming one, or "Cancel" when the action loses something
// (`destructive`), so that a stray Enter never does the damage. Escape
// answers "Cancel".
export function ConfirmDialog({
  title,
  body,
  confirm,
  destructive = false,
  onConfirm,
  onClose,
}: {
  title: string;
  body?: string;
  confirm: string;
  destructive?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <Modal title={title} onClose={onClose}>
      {body && <p>{body}</p>}
      <div className="actions">
        <button type="button" className={destructive ? "danger" : undefined} autoFocus={!destructive} onClick={onConfirm}>
          {confirm}
        </button>
        <button type="button" className="secondary" autoFocus={destructive} onClick={onClose}>
          {t("Cancel")}
        </button>
      </div>
    </Modal>
  );
}

export function SearchDialog({ onClose }: { onClose: () => void }) {
  const { local } = useServices();
  const router = useRouter();
  const [query, setQuery] = useState("");
  const threads = useMemo(() => loadThreads(local), [local]);
  const found = searchThreads(threads, query).slice(0, 50);
  return (
    <Modal title={t("Search chats")} onClose={onClose}>
      <input
        type="search"
        autoFocus
        placeholder={t("Search chats")}
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      {found.length === 0 ? (
        <p className="muted">{threads.length === 0 ? t("No chats yet.") : t("No chat matches.")}</p>
      ) : (
        <ul className="result-list">
          {found.map((thread) => (
            <li key={thread.id}>
              <button
                type="button"
                className="link"
                onClick={() => {
                  onClose();
                  router.navigate(`/chat?thread=${encodeURIComponent(thread.id)}`);
                }}
              >
                {thread.title}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Modal>
  );
}

export const SHORTCUTS: Array<[string, string]> = [
  ["Ctrl+K", "Search chats"],
  ["Ctrl+,", "Open settings"],
  ["Ctrl+Shift+O", "New chat"],
  ["Enter", "Send a message"],
  ["Shift+Enter", "New line in a message"],
];

export function HelpDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal title={t("Help")} onClose={onClose}>
      <p>
        {t(
          "Zelvo runs models on this computer. Chat with a loaded model, find models in the model hub, and fine-tune them under Train.",
        )}
      </p>
      <h3>{t("Keyboard shortcuts")}</h3>
      <dl className="shortcuts">
        {SHORTCUTS.map(([keys, what]) => (
          <div key={keys}>
            <dt>
              <kbd>{keys}</kbd>
            </dt>
            <dd>{t(what)}</dd>
          </div>
        ))}
      </dl>
    </Modal>
  );
}

const TOUR: Array<[string, string]> = [
  ["New chat", "Start a conversation with a model on this computer."],
  ["Model hub", "Find models and datasets, and see what is already downloaded."],
  ["Train", "Fine-tune a model on your own data."],
  ["Projects", "Group chats that share instructions and sources."],
  ["Settings", "Appearance, start-up, the server and more."],
];

// Walks through the main places of the sidebar, highlighting each.
export function TourDialog({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState(0);
  const [label, text] = TOUR[step];
  useEffect(() => {
    if (!SIDEBAR_ITEMS.some((i) => i.label === label)) return;
    const target = document.querySelector(`[data-tour="${label}"]`);
    target?.classList.add("tour-highlight");
    return () => target?.classList.remove("tour-highlight");
  }, [label]);
  const last = step === TOUR.length - 1;
  return (
    <Modal title={t("Guided Tour")} onClose={onClose}>
      <h3>{t(label)}</h3>
      <p>{t(text)}</p>
      <div className="actions">
        {step > 0 && (
          <button type="button" className="secondary" onClick={() => setStep(step - 1)}>
            {t("Back")}
          </button>
        )}
        <button type="button" onClick={() => (last ? onClose() : setStep(step + 1))}>
          {last ? t("Done") : t("Next")}
        </button>
      </div>
      <p className="muted">
        {step + 1} / {TOUR.length}
      </p>
    </Modal>
  );
}
