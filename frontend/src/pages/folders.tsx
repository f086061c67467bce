import { useEffect, useMemo, useReducer, useState } from "react";

import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import {
  expiredPicksToast,
  FOLDER_SYNC_DESKTOP_ONLY,
  PendingFolders,
  pickDocumentFolder,
  pickModelDownloadLocation,
  pickModelFolder,
  type FolderRole,
  type PickedFolder,
} from "../native/folderPickers";
import { nativeLeasesUsable } from "../native/pageFiles";
import { useServices, type Services } from "../services";
import { errorText } from "../shell";
import type { LinkedFolder, Project } from "./projects";

type FolderServices = Pick<Services, "http">;

async function sendJson<T>(s: FolderServices, path: string, method: string, body: unknown): Promise<T> {
  return s.http.json<T>(path, { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

// Hands a picked folder's lease to the backend, which indexes the folder
// for the project; the answer names the link.
export async function linkProjectFolder(s: FolderServices, projectId: string, picked: PickedFolder): Promise<LinkedFolder> {
  const reply = await sendJson<{ id?: unknown; displayName?: unknown }>(s, BACKEND_ROUTES.projectFolders, "POST", {
    projectId,
    role: picked.role,
    nativePathLease: picked.selection.token,
    displayName: picked.selection.displayName,
  });
  if (typeof reply.id !== "string") throw new Error(t("The server did not confirm the folder link."));
  return { id: reply.id, displayName: typeof reply.displayName === "string" ? reply.displayName : picked.selection.displayName };
}

export function withLinkedFolders(
  project: Project,
  linked: ReadonlyArray<{ role: FolderRole; folder: LinkedFolder }>,
): Project {
  let next = project;
  for (const { role, folder } of linked) {
    next =
      role === "working"
        ? { ...next, workingFolder: folder }
        : { ...next, linkedFolders: [...(next.linkedFolders ?? []), folder] };
  }
  return next;
}

// Whether the folder features can be offered: in the shell once the
// backend takes path leases, never in a browser.
function useLeaseFolders(s: Services): "desktop-only" | "waiting" | "ready" | "unavailable" {
  const [usable, setUsable] = useState<boolean | null>(null);
  useEffect(() => {
    if (!s.shell) return;
    let live = true;
    void nativeLeasesUsable(s).then((ok) => live && setUsable(ok));
    return () => {
      live = false;
    };
  }, [s]);
  if (!s.shell) return "desktop-only";
  return usable === null ? "waiting" : usable ? "ready" : "unavailable";
}

// A project's working folder and linked folders.
// `onLinked` gets the change to apply to the project as it is by then (the
// user may have edited it while the links were made).
export function ProjectFolders({
  project,
  onLinked,
}: {
  project: Project;
  onLinked: (update: (current: Project) => Project) => void;
}) {
  const s = useServices();
  const state = useLeaseFolders(s);
  const pending = useMemo(() => new PendingFolders(), []);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [problem, setProblem] = useState<string | null>(null);
  const [linking, setLinking] = useState(false);
  const picks = pending.picks();

  // Picks leave the list when their lease is about to run out.
  useEffect(() => {
    const at = pending.nextExpiry();
    if (at === null) return;
    const timer = setTimeout(() => {
      const dropped = pending.dropExpired(Date.now());
      if (dropped > 0) {
        const toast = expiredPicksToast(dropped);
        s.toasts.show(toast.title, toast.body);
      }
      redraw();
    }, Math.max(0, at - Date.now()));
    return () => clearTimeout(timer);
  }, [pending, picks, s.toasts]);

  if (state === "desktop-only") return <p className="muted">{t(FOLDER_SYNC_DESKTOP_ONLY)}</p>;
  if (state !== "ready") return null;

  const pick = async (role: FolderRole) => {
    setProblem(null);
    try {
      const selection = await pickDocumentFolder(s.shell);
      if (!selection) return;
      pending.add({ role, selection });
      redraw();
    } catch (error) {
      setProblem(errorText(error));
    }
  };

  const link = async () => {
    setProblem(null);
    const dropped = pending.dropExpired(Date.now());
    if (dropped > 0) {
      const toast = expiredPicksToast(dropped);
      s.toasts.show(toast.title, toast.body);
    }
    setLinking(true);
    const linked: Array<{ role: FolderRole; folder: LinkedFolder }> = [];
    const failures: string[] = [];
    for (const picked of [...pending.picks()]) {
      try {
        linked.push({ role: picked.role, folder: await linkProjectFolder(s, project.id, picked) });
        pending.remove(picked);
      } catch (error) {
        failures.push(errorText(error));
      }
    }
    setLinking(false);
    if (linked.length > 0) onLinked((current) => withLinkedFolders(current, linked));
    if (failures.length > 0) setProblem(failures[0]);
    redraw();
  };

  return (
    <section className="project-folders" aria-label={t("Folders")}>
      <p>
        {t("Working folder")}: {project.workingFolder ? project.workingFolder.displayName : t("none")}
      </p>
      {(project.linkedFolders ?? []).length > 0 && (
        <ul aria-label={t("Linked folders")}>
          {(project.linkedFolders ?? []).map((f) => (
            <li key={f.id}>{f.displayName}</li>
          ))}
        </ul>
      )}
      <div className="actions">
        <button type="button" className="link" onClick={() => void pick("working")}>
          {t("Choose working folder")}
        </button>
        <button type="button" className="link" onClick={() => void pick("linked")}>
          {t("Add linked folder")}
        </button>
      </div>
      {picks.length > 0 && (
        <>
          <ul aria-label={t("Folders to link")}>
            {picks.map((p, i) => (
              <li key={i}>
                {p.selection.displayName} ({t(p.role === "working" ? "working folder" : "linked folder")})
              </li>
            ))}
          </ul>
          <button type="button" disabled={linking} onClick={() => void link()}>
            {t("Link folders")}
          </button>
        </>
      )}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}

// The folders the backend searches for models, and "add folder": the
// native dialog in the shell, a field for the path where there is none.
export function ModelFolders() {
  const s = useServices();
  const [folders, setFolders] = useState<string[] | null>(null);
  const [typing, setTyping] = useState(!s.shell);
  const [typed, setTyped] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    s.http
      .json<{ folders?: unknown }>(BACKEND_ROUTES.modelFolders)
      .then((body) => live && setFolders(Array.isArray(body.folders) ? body.folders.filter((f) => typeof f === "string") : []))
      .catch((e) => live && setProblem(errorText(e)));
    return () => {
      live = false;
    };
  }, [s.http]);
  const add = async (path: string) => {
    setProblem(null);
    try {
      const body = await sendJson<{ folders?: unknown }>(s, BACKEND_ROUTES.modelFolders, "POST", { path });
      setFolders(Array.isArray(body.folders) ? body.folders.filter((f) => typeof f === "string") : []);
      setTyped("");
    } catch (error) {
      setProblem(errorText(error));
    }
  };
  const addFolder = async () => {
    const picked = await pickModelFolder(s.shell);
    if (picked.kind === "picked") await add(picked.path);
    else if (picked.kind === "unavailable") setTyping(true);
  };
  return (
    <section aria-label={t("Model folders")}>
      <h3>{t("Model folders")}</h3>
      {folders && folders.length > 0 && (
        <ul>
          {folders.map((f) => (
            <li key={f}>
              <code>{f}</code>
            </li>
          ))}
        </ul>
      )}
      {typing ? (
        <form
          className="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (typed.trim()) void add(typed.trim());
          }}
        >
          <input aria-label={t("Folder path")} placeholder="/path/to/models" value={typed} onChange={(e) => setTyped(e.target.value)} />
          <button type="submit">{t("Add folder")}</button>
        </form>
      ) : (
        <button type="button" className="secondary" onClick={() => void addFolder()}>
          {t("Add folder")}
        </button>
      )}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}

// Where the backend downloads models; only the desktop app can choose it.
export function ModelDownloadLocation() {
  const s = useServices();
  const [path, setPath] = useState<string | null | undefined>(undefined);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    s.http
      .json<{ path?: unknown }>(BACKEND_ROUTES.modelDownloadLocation)
      .then((body) => live && setPath(typeof body.path === "string" ? body.path : null))
      .catch((e) => live && setProblem(errorText(e)));
    return () => {
      live = false;
    };
  }, [s.http]);
  const change = async () => {
    setProblem(null);
    try {
      const chosen = await pickModelDownloadLocation(s.shell);
      if (chosen === null) return;
      const body = await sendJson<{ path?: unknown }>(s, BACKEND_ROUTES.modelDownloadLocation, "PUT", { path: chosen });
      setPath(typeof body.path === "string" ? body.path : chosen);
    } catch (error) {
      setProblem(errorText(error));
    }
  };
  return (
    <section aria-label={t("Model download location")}>
      <h3>{t("Model download location")}</h3>
      <p className="muted">{path === undefined ? "…" : (path ?? t("The server's default folder"))}</p>
      {s.shell && (
        <button type="button" className="secondary" onClick={() => void change()}>
          {t("Change")}
        </button>
      )}
      {problem && (
        <p className="problem" role="alert">
          {problem}
        </p>
      )}
    </section>
  );
}
