import { t } from "../i18n";
import type { ShellApi } from "../shell";
import { TOKEN_MARGIN_MS, tokenExpired } from "./intake";

// Folders the user chooses in the shell's native dialogs: document folders
// a project links (the backend indexes them), folders of models, and where
// the backend downloads models.

export const FOLDER_SYNC_DESKTOP_ONLY = "Persistent local folder sync is only available in the desktop app.";

// The shell's answer to a document-folder pick: `token` is the signed
// lease the backend takes in place of the path.
export interface DocumentFolderSelection {
  token: string;
  displayName: string;
  expiresAtMs: number;
}

export type FolderRole = "working" | "linked";

export interface PickedFolder {
  role: FolderRole;
  selection: DocumentFolderSelection;
}

function isSelection(v: unknown): v is DocumentFolderSelection {
  const r = v as Record<string, unknown> | null;
  return (
    !!r &&
    typeof r.token === "string" &&
    r.token !== "" &&
    typeof r.displayName === "string" &&
    typeof r.expiresAtMs === "number"
  );
}

// Null when the user cancelled. Outside the shell there is no folder a
// backend could keep in sync, so the pick fails with the reason.
export async function pickDocumentFolder(shell: Pick<ShellApi, "invoke"> | null): Promise<DocumentFolderSelection | null> {
  if (!shell) throw new Error(FOLDER_SYNC_DESKTOP_ONLY);
  const reply = await shell.invoke<unknown>("pick_native_document_folder");
  if (reply === null || reply === undefined) return null;
  if (!isSelection(reply)) throw new Error(t("The desktop app gave an unreadable folder choice."));
  return reply;
}

// "A picked folder expired" or "{0} picked folders expired".
export function expiredPicksToast(count: number): { title: string; body: string } {
  return {
    title: count === 1 ? t("A picked folder expired") : t("{0} picked folders expired", count),
    body: t("Add them again to link them."),
  };
}

// The folders picked for one project and not linked yet. A working folder
// replaces an earlier pick of one; linked folders add up.
export class PendingFolders {
  private list: PickedFolder[] = [];

  picks(): readonly PickedFolder[] {
    return this.list;
  }

  add(picked: PickedFolder): void {
    this.list = picked.role === "working" ? [...this.list.filter((p) => p.role !== "working"), picked] : [...this.list, picked];
  }

  remove(picked: PickedFolder): void {
    this.list = this.list.filter((p) => p !== picked);
  }

  // Drops the picks within the margin of their expiry; returns how many.
  dropExpired(now: number): number {
    const kept = this.list.filter((p) => !tokenExpired(p.selection.expiresAtMs, now));
    const dropped = this.list.length - kept.length;
    this.list = kept;
    return dropped;
  }

  // When the next pick expires (its margin included), or null.
  nextExpiry(): number | null {
    if (this.list.length === 0) return null;
    return Math.min(...this.list.map((p) => p.selection.expiresAtMs - TOKEN_MARGIN_MS));
  }
}

export type ModelFolderPick = { kind: "picked"; path: string } | { kind: "cancelled" } | { kind: "unavailable" };

// The model settings' "add folder": the dialog when the shell offers one;
// outside it, or when the dialog fails, the page lets the user type the
// path instead.
export async function pickModelFolder(shell: Pick<ShellApi, "invoke"> | null): Promise<ModelFolderPick> {
  if (!shell) return { kind: "unavailable" };
  try {
    const reply = await shell.invoke<unknown>("pick_native_model_folder");
    if (reply === null || reply === undefined) return { kind: "cancelled" };
    return typeof reply === "string" && reply !== "" ? { kind: "picked", path: reply } : { kind: "unavailable" };
  } catch (error) {
    console.warn("The model folder picker failed:", error);
    return { kind: "unavailable" };
  }
}

// Where the backend downloads models: the chosen folder, or null when the
// user cancelled or the page runs outside the shell.
export async function pickModelDownloadLocation(shell: Pick<ShellApi, "invoke"> | null): Promise<string | null> {
  if (!shell) return null;
  const reply = await shell.invoke<unknown>("pick_hugging_face_cache_dir");
  return typeof reply === "string" && reply !== "" ? reply : null;
}
