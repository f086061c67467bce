import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ClipboardEvent } from "react";

import { BACKEND_ROUTES } from "../backend/routes";
import { responseError } from "../http/client";
import { t } from "../i18n";
import { responseProblem } from "../problems";
import { formatBytes } from "../ui/format";
import { IconButton } from "../ui/icons";
import {
  ATTACH_UNAVAILABLE_DESCRIPTION,
  UNSUPPORTED_DROP_MESSAGE,
  attachUnavailableTitle,
  categoryOf,
  classifyDrop,
  consumeLease,
  pasteNeedsShell,
  readNativeClipboard,
  registerAttachments,
  type NativeIntent,
} from "../native/intake";
import { nativeLeasesUsable, useChatDrops } from "../native/pageFiles";
import { useServices, type Services } from "../services";
import { errorText } from "../shell";
import { chatDraftsFor, expiredAttachments, type Attachment } from "./chatDrafts";

// The chat composer's attachments: files dropped on the window (held as
// native paths until the message goes out), pasted or picked files (held
// as bytes), and a dropped model waiting as the pending model chip. The
// files belong to the draft of one chat (`slot`) and stay with it while
// the user is elsewhere.

export type { Attachment } from "./chatDrafts";

export const MODEL_CHIP_FALLBACK = "Local GGUF model";

// Documents and images go first, then audio, then video.
const ATTACH_ORDER = { document: 0, image: 0, audio: 1, video: 2 } as const;

function attachOrder(paths: string[]): string[] {
  const rank = (p: string) => ATTACH_ORDER[categoryOf(p) ?? "document"];
  return [...paths].sort((a, b) => rank(a) - rank(b));
}

// The pending model of this page load: the last dropped or handed-over
// model, kept beside the chat so it survives the chat page's remounts.
class PendingModel {
  private intent: NativeIntent | null = null;
  private readonly listeners = new Set<() => void>();
  drained = false;
  get = () => this.intent;
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  set(intent: NativeIntent | null) {
    if (intent && this.intent && intent.path?.token === this.intent.path?.token) return;
    this.intent = intent;
    for (const fn of [...this.listeners]) fn();
  }
}
const pendingModels = new WeakMap<Services, PendingModel>();
function pendingModelFor(s: Services): PendingModel {
  let p = pendingModels.get(s);
  if (!p) {
    p = new PendingModel();
    pendingModels.set(s, p);
  }
  return p;
}

let nextKey = 1;

export function useChatAttachments(canAttach: () => boolean, slot: string) {
  const s = useServices();
  const { shell, toasts, http } = s;
  const drafts = chatDraftsFor(s);
  const attachments = useSyncExternalStore(drafts.subscribe, () => drafts.attachments(slot));
  // Work that finishes later (a drop being registered, an upload) goes to
  // the draft it started in, even when the user has moved to another chat.
  const setAttachments = useCallback(
    (change: (list: readonly Attachment[]) => readonly Attachment[], into = slot) => drafts.updateAttachments(into, change),
    [drafts, slot],
  );
  const pending = pendingModelFor(s);
  const modelChip = useSyncExternalStore(pending.subscribe, pending.get);

  // Models the shell was handed before the page could take them.
  useEffect(() => {
    if (!shell || pending.drained) return;
    pending.drained = true;
    shell
      .invoke<unknown>("drain_native_intents")
      .then((list) => {
        const models = Array.isArray(list) ? (list as NativeIntent[]).filter((i) => i?.kind === "model") : [];
        if (models.length > 0) pending.set(models[models.length - 1]);
      })
      .catch(() => undefined);
  }, [shell, pending]);

  const addFiles = useCallback(
    (files: File[]) =>
      setAttachments((list) => [...list, ...files.map((file) => ({ key: `a${nextKey++}`, name: file.name, file }))]),
    [setAttachments],
  );

  const canAttachRef = useRef(canAttach);
  canAttachRef.current = canAttach;

  useChatDrops(async (paths) => {
    if (!shell) return;
    const kind = classifyDrop(paths);
    if (kind.kind === "none") return;
    if (kind.kind === "unsupported") {
      toasts.show(UNSUPPORTED_DROP_MESSAGE);
      return;
    }
    if (kind.kind === "model") {
      try {
        pending.set(await shell.invoke<NativeIntent>("register_native_model_path", { path: kind.path }));
      } catch (error) {
        toasts.show(t("Could not use dropped model"), errorText(error));
      }
      return;
    }
    if (!canAttachRef.current()) {
      toasts.show(attachUnavailableTitle(kind.kind), t(ATTACH_UNAVAILABLE_DESCRIPTION));
      return;
    }
    const into = slot;
    const registered = await registerAttachments(shell, attachOrder(kind.paths));
    if (registered.failureText !== null) toasts.show(t("Could not attach dropped files"), registered.failureText);
    if (registered.intents.length === 0) return;
    setAttachments(
      (list) => [
        ...list,
        ...registered.intents.map((intent) => ({
          key: `a${nextKey++}`,
          name: intent.path?.displayLabel || intent.displayLabel,
          token: intent.path?.token,
          expiresAtMs: typeof intent.path?.expiresAtMs === "number" ? intent.path.expiresAtMs : undefined,
        })),
      ],
      into,
    );
  });

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = event.clipboardData;
    const own = data ? [...data.files].filter((f) => f.size > 0) : [];
    if (own.length > 0) {
      event.preventDefault();
      addFiles(own);
      return;
    }
    if (!shell || !event.nativeEvent.isTrusted || event.nativeEvent.defaultPrevented) return;
    const need = pasteNeedsShell(data && data.types.length > 0 ? data : null);
    if (!need.native) return;
    if (need.preventDefault) event.preventDefault();
    void readNativeClipboard(shell).then((files) => files.length > 0 && addFiles(files));
  };

  const remove = (key: string) => setAttachments((list) => list.filter((a) => a.key !== key));

  // Uploads what is not uploaded yet, at the moment the message goes out:
  // a native path's lease is taken only now. Returns the backend's ids.
  const upload = async (): Promise<string[]> => {
    const into = slot;
    const ids: string[] = [];
    for (const attachment of attachments) {
      if (attachment.uploadedId) {
        ids.push(attachment.uploadedId);
        continue;
      }
      let init: RequestInit;
      if (!attachment.token && !attachment.file) {
        // Its lease went to an upload that failed; the path is spent.
        throw new Error(t("Attach {0} again to send it.", attachment.name));
      }
      if (attachment.token) {
        if (!shell) throw new Error(t("Dropped files need the desktop app."));
        const lease = await consumeLease(shell, attachment.token, "attach");
        init = {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ nativePathLease: lease.nativePathLease, name: attachment.name }),
        };
      } else {
        const form = new FormData();
        form.append("file", attachment.file!, attachment.name);
        init = { method: "POST", body: form };
      }
      // The lease or the upload is spent: a retry must not use it again.
      setAttachments((list) => list.map((a) => (a.key === attachment.key ? { ...a, token: undefined } : a)), into);
      const response = await http.request(BACKEND_ROUTES.chatAttachments, init);
      if (!response.ok) throw await responseProblem(response, t("The server couldn't take {0}.", attachment.name));
      const { id } = (await response.json()) as { id?: unknown };
      if (typeof id !== "string") throw new Error(t("The server did not accept {0}.", attachment.name));
      ids.push(id);
      setAttachments((list) => list.map((a) => (a.key === attachment.key ? { ...a, uploadedId: id } : a)), into);
    }
    return ids;
  };

  // Drops the files whose path token the shell has forgotten; returns them.
  const dropExpired = (): Attachment[] => {
    const expired = expiredAttachments(attachments);
    if (expired.length > 0) setAttachments((list) => list.filter((a) => !expired.some((e) => e.key === a.key)));
    return expired;
  };

  return {
    attachments,
    addFiles,
    remove,
    dropExpired,
    onPaste,
    upload,
    modelChip,
    dropModelChip: () => pending.set(null),
  };
}

// The pending local model: its name, until its selection expires.
export const MODEL_CHIP_NEEDS_MANAGED = "Managed desktop backend required";

// Loads a registered local model: the backend reads it by a "load-model"
// lease. Returns the id the backend serves it under.
export async function loadLeasedModel(s: Pick<Services, "shell" | "http">, token: string): Promise<string> {
  if (!s.shell) throw new Error(t(MODEL_CHIP_NEEDS_MANAGED));
  const lease = await consumeLease(s.shell, token, "load-model");
  const response = await s.http.request(BACKEND_ROUTES.modelLoad, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ nativePathLease: lease.nativePathLease }),
  });
  if (!response.ok) throw new Error(await responseError(response));
  const { id } = (await response.json()) as { id?: unknown };
  return typeof id === "string" ? id : lease.displayLabel;
}

export interface ModelCheck {
  valid: boolean;
  // Memory the model needs to run, when the backend could tell.
  memoryBytes: number | null;
  message: string | null;
}

// Asks the backend about a registered model (whether it loads, and how much
// memory it needs) by a "validate-model" lease. No lease, no answer: the
// check ends without a result (null).
export async function checkLeasedModel(s: Pick<Services, "shell" | "http">, token: string): Promise<ModelCheck | null> {
  if (!s.shell) return null;
  let lease;
  try {
    lease = await consumeLease(s.shell, token, "validate-model");
  } catch {
    return null;
  }
  try {
    const reply = await s.http.json<{ valid?: unknown; memoryEstimateBytes?: unknown; message?: unknown }>(
      BACKEND_ROUTES.modelValidate,
      { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ nativePathLease: lease.nativePathLease }) },
    );
    return {
      valid: reply.valid !== false,
      memoryBytes: typeof reply.memoryEstimateBytes === "number" ? reply.memoryEstimateBytes : null,
      message: typeof reply.message === "string" && reply.message ? reply.message : null,
    };
  } catch {
    return null;
  }
}

export function ModelChip({
  intent,
  onClose,
  onLoaded,
}: {
  intent: NativeIntent;
  onClose: () => void;
  onLoaded: (model: string) => void;
}) {
  const services = useServices();
  const { shell, toasts } = services;
  const [leasesUsable, setLeasesUsable] = useState(false);
  const [loading, setLoading] = useState(false);
  useEffect(() => {
    let live = true;
    void nativeLeasesUsable(services).then((usable) => live && setLeasesUsable(usable));
    return () => {
      live = false;
    };
  }, [services]);
  const load = async () => {
    setLoading(true);
    toasts.show(t("Loading selected local GGUF model."));
    try {
      onLoaded(await loadLeasedModel(services, intent.path.token));
      onClose();
    } catch (error) {
      toasts.show(t("Could not load dropped model"), errorText(error));
    } finally {
      setLoading(false);
    }
  };
  const expiresAt = intent.path?.expiresAtMs;
  const [expired, setExpired] = useState(() => typeof expiresAt === "number" && Date.now() >= expiresAt);
  useEffect(() => {
    if (typeof expiresAt !== "number") return;
    const wait = expiresAt - Date.now();
    if (wait <= 0) {
      setExpired(true);
      return;
    }
    const timer = setTimeout(() => setExpired(true), Math.min(wait, 2 ** 31 - 1));
    return () => clearTimeout(timer);
  }, [expiresAt]);
  const [check, setCheck] = useState<ModelCheck | null>(null);
  const token = intent.path?.token;
  useEffect(() => {
    if (!leasesUsable || expired || !token) return;
    let live = true;
    void checkLeasedModel(services, token).then((answer) => live && setCheck(answer));
    return () => {
      live = false;
    };
  }, [services, leasesUsable, expired, token]);
  const label = intent.path?.displayLabel || intent.displayLabel || MODEL_CHIP_FALLBACK;
  return (
    <div className="chip model-chip" data-testid="model-chip">
      <span title={expired ? t("Selection expired, pick or drop the file again") : undefined}>{label}</span>
      {check && (
        <span className={check.valid ? "muted" : "problem"} data-testid="model-check">
          {check.valid
            ? check.memoryBytes !== null
              ? t("Needs about {0} of memory", formatBytes(check.memoryBytes))
              : t("Ready to load")
            : (check.message ?? t("This file can't be loaded as a model."))}
        </span>
      )}
      <button
        type="button"
        className="link"
        disabled={expired || !shell}
        onClick={() =>
          shell
            ?.invoke("reveal_path_token", { token: intent.path.token })
            .catch((error) => toasts.show(t("Could not reveal model"), errorText(error)))
        }
      >
        {t("Reveal")}
      </button>
      <button
        type="button"
        className="link"
        disabled={expired || !leasesUsable || loading}
        title={leasesUsable ? undefined : t(MODEL_CHIP_NEEDS_MANAGED)}
        onClick={() => void load()}
      >
        {t("Load")}
      </button>
      <IconButton icon="close" label={t("Close")} className="link" onClick={onClose} />
    </div>
  );
}
