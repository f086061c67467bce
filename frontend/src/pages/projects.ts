import { accountKey, currentAccount } from "../auth/account";
import { readVersioned, writeVersioned, type KeyValueStore } from "../storage";

// Projects of the signed-in account, kept in the page's storage.

// A folder the backend indexes for a project, as the backend named the link.
export interface LinkedFolder {
  id: string;
  displayName: string;
}

// A file the backend took as a project's source, as it named it.
export interface ProjectSource {
  id: string;
  name: string;
}

export interface Project {
  id: string;
  name: string;
  instructions: string;
  workingFolder?: LinkedFolder;
  linkedFolders?: LinkedFolder[];
  sources?: ProjectSource[];
}

const PROJECTS_KEY = "zelvo_projects";

export function loadProjects(local: KeyValueStore): Project[] {
  const list = readVersioned<Project[]>(local, accountKey(PROJECTS_KEY, currentAccount(local)), 1, []);
  return Array.isArray(list) ? list : [];
}

export function saveProjects(local: KeyValueStore, projects: Project[]): void {
  writeVersioned(local, accountKey(PROJECTS_KEY, currentAccount(local)), 1, projects);
}
