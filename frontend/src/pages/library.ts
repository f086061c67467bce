import { BACKEND_ROUTES } from "../backend/routes";
import type { Services } from "../services";

// Files of the library, served by the backend. A file is saved by its
// address on the backend: in the desktop application the shell streams it
// into the file the user picks, so a large file never passes through the
// page. The shell fetches without the page's sign-in, so the backend hands
// out a short-lived address for each save.

export interface LibraryFile {
  id: string;
  name: string;
  size: number | null;
}

export async function listLibraryFiles(s: Pick<Services, "http">): Promise<LibraryFile[]> {
  const reply = await s.http.json<{ files?: unknown }>(BACKEND_ROUTES.libraryFiles);
  const list = Array.isArray(reply.files) ? reply.files : [];
  return list.flatMap((f) => {
    const file = f as Record<string, unknown>;
    if (typeof file?.id !== "string" || typeof file.name !== "string") return [];
    return [{ id: file.id, name: file.name, size: typeof file.size === "number" ? file.size : null }];
  });
}

// The address on the backend one save of `file` reads from.
export async function libraryFileAddress(s: Pick<Services, "http" | "api">, file: LibraryFile): Promise<string> {
  const reply = await s.http.json<{ url?: unknown }>(BACKEND_ROUTES.libraryDownloads, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ id: file.id }),
  });
  const path = reply.url;
  if (typeof path !== "string" || !path.startsWith("/") || path.startsWith("//"))
    throw new Error("The server gave no address for this file.");
  return s.api.url(path);
}
