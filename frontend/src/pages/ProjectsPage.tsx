import { useState } from "react";

import type { PageProps } from "../appRoutes";
import { loadThreads, newId } from "../chatStore";
import { t } from "../i18n";
import { Link } from "../router";
import { useServices } from "../services";
import { importChatsInto } from "./chatTransfer";
import { ProjectFolders } from "./folders";
import { ProjectSources } from "./projectSources";
import { PageIntro, usePageReady } from "./common";
import { ConfirmDialog } from "../ui/dialogs";
import { loadProjects, saveProjects, type Project } from "./projects";

export default function ProjectsPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const services = useServices();
  const { local } = services;
  const [projects, setProjects] = useState(() => loadProjects(local));
  const [name, setName] = useState("");
  const [deleting, setDeleting] = useState<Project | null>(null);
  const threads = loadThreads(local);
  const change = (next: Project[]) => {
    setProjects(next);
    saveProjects(local, next);
  };
  return (
    <div data-page="projects">
      <PageIntro>
        <p>{t("Projects group chats that share instructions.")}</p>
      </PageIntro>
      <form
        className="inline-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (!name.trim()) return;
          change([...projects, { id: newId(), name: name.trim(), instructions: "" }]);
          setName("");
        }}
      >
        <input placeholder={t("Project name")} value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit">{t("New project")}</button>
      </form>
      {projects.length === 0 && <p className="muted">{t("No projects yet.")}</p>}
      <ul className="cards">
        {projects.map((p) => (
          <li key={p.id} className="card">
            <h3>{p.name}</h3>
            <textarea
              aria-label={t("Instructions")}
              placeholder={t("Instructions for every chat in this project")}
              value={p.instructions}
              onChange={(e) =>
                change(projects.map((q) => (q.id === p.id ? { ...q, instructions: e.target.value } : q)))
              }
            />
            <p className="muted">{t("{0} chats", threads.filter((th) => th.projectId === p.id).length)}</p>
            <ProjectFolders
              project={p}
              onLinked={(update) => change(loadProjects(local).map((q) => (q.id === p.id ? update(q) : q)))}
            />
            <ProjectSources
              project={p}
              onAdded={(update) => change(loadProjects(local).map((q) => (q.id === p.id ? update(q) : q)))}
            />
            <div className="actions card-actions">
              <Link to={`/chat?new=1&project=${encodeURIComponent(p.id)}`}>{t("New chat in this project")}</Link>
              <button type="button" className="link" onClick={() => void importChatsInto(services, p)}>
                {t("Import chats")}
              </button>
              <button type="button" className="link danger" onClick={() => setDeleting(p)}>
                {t("Delete")}
              </button>
            </div>
          </li>
        ))}
      </ul>
      {deleting && (
        <ConfirmDialog
          title={t("Delete {0}?", deleting.name)}
          body={t("Its chats stay in your chat list.")}
          confirm={t("Delete")}
          destructive
          onConfirm={() => {
            change(projects.filter((q) => q.id !== deleting.id));
            setDeleting(null);
          }}
          onClose={() => setDeleting(null)}
        />
      )}
    </div>
  );
}
