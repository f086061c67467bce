import { useRef, useState } from "react";

import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import { zoneRefusal } from "../native/drops";
import {
  categoryOf,
  consumeLease,
  DROP_EXPIRED_MESSAGE,
  registerAttachments,
  tokenExpired,
  type NativeIntent,
} from "../native/intake";
import { useDropZone } from "../native/pageFiles";
import { problemOf, responseProblem } from "../problems";
import { useServices, type Services } from "../services";
import { IconButton } from "../ui/icons";
import type { Project, ProjectSource } from "./projects";

// Files dropped on a project become its sources: the shell registers the
// paths at once, and each goes to the backend by an "attach" lease when the
// user adds them. A drop held until its token is about to run out is
// refused then: the user drops it again.

export const SOURCE_ACCEPTS = "documents: PDF, Office, HTML, source and text files";

const isSource = (path: string) => categoryOf(path) === "document";

export async function addProjectSource(
  s: Pick<Services, "shell" | "http">,
  projectId: string,
  intent: NativeIntent,
  now = Date.now(),
): Promise<ProjectSource> {
  if (!s.shell) throw new Error(t("Dropped files need the desktop app."));
  if (tokenExpired(intent.path.expiresAtMs, now)) throw new Error(t(DROP_EXPIRED_MESSAGE));
  const name = intent.path.displayLabel || intent.displayLabel;
  const lease = await consumeLease(s.shell, intent.path.token, "attach");
  const response = await s.http.request(BACKEND_ROUTES.projectSources, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ projectId, nativePathLease: lease.nativePathLease, name }),
  });
  if (!response.ok) throw await responseProblem(response, t("The server couldn't take {0}.", name));
  const reply = (await response.json()) as { id?: unknown };
  if (typeof reply.id !== "string") throw new Error(t("The server did not accept {0}.", name));
  return { id: reply.id, name };
}

export function ProjectSources({
  project,
  onAdded,
}: {
  project: Project;
  onAdded: (update: (current: Project) => Project) => void;
}) {
  const s = useServices();
  const zone = useRef<HTMLDivElement>(null);
  const [hover, setHover] = useState(false);
  const [pending, setPending] = useState<NativeIntent[]>([]);
  const [adding, setAdding] = useState(false);

  useDropZone(
    zone,
    (paths) => {
      if (!s.shell) return;
      const refusal = zoneRefusal(paths, isSource, t(SOURCE_ACCEPTS));
      if (refusal) s.toasts.show(t(refusal.title), refusal.body === undefined ? undefined : t(refusal.body));
      const accepted = paths.filter(isSource);
      if (accepted.length === 0) return;
      void registerAttachments(s.shell, accepted).then((registered) => {
        if (registered.failureText !== null) s.toasts.show(t("Could not attach dropped files"), registered.failureText);
        if (registered.intents.length > 0) setPending((list) => [...list, ...registered.intents]);
      });
    },
    setHover,
  );

  const add = async () => {
    setAdding(true);
    const added: ProjectSource[] = [];
    for (const intent of pending) {
      try {
        added.push(await addProjectSource(s, project.id, intent));
      } catch (error) {
        // A spent or expired token cannot be used again: the drop is gone,
        // and the message says to drop the file again.
        const problem = problemOf(error);
        s.toasts.show(problem.message, undefined, undefined, { details: problem.details ?? undefined });
      }
    }
    setPending([]);
    setAdding(false);
    if (added.length > 0) onAdded((current) => ({ ...current, sources: [...(current.sources ?? []), ...added] }));
  };

  if (!s.shell) return null;
  return (
    <div ref={zone} className={hover ? "drop-zone hover" : "drop-zone"} data-zone="project-sources">
      {(project.sources ?? []).length > 0 && (
        <ul className="chips" aria-label={t("Sources")}>
          {project.sources!.map((source) => (
            <li key={source.id} className="chip">
              {source.name}
            </li>
          ))}
        </ul>
      )}
      {pending.length === 0 ? (
        <p className="muted">{t("Drop documents here to add them to the project.")}</p>
      ) : (
        <>
          <ul className="chips" aria-label={t("Files to add")}>
            {pending.map((intent) => (
              <li key={intent.path.token} className="chip">
                {intent.path.displayLabel || intent.displayLabel}
                <IconButton
                  icon="close"
                  label={t("Remove {0}", intent.path.displayLabel || intent.displayLabel)}
                  className="link"
                  onClick={() => setPending((list) => list.filter((i) => i !== intent))}
                />
              </li>
            ))}
          </ul>
          <button type="button" disabled={adding} onClick={() => void add()}>
            {t("Add to project")}
          </button>
        </>
      )}
    </div>
  );
}
