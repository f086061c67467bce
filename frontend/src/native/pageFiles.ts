import { useEffect, useRef, type RefObject } from "react";

import { t } from "../i18n";
import { useServices, type Services } from "../services";
import type { ShellApi } from "../shell";
import { DropRouter, zoneRefusal, type DropZone } from "./drops";
import { NativeFiles, base64ToBytes, isDownloadCancelled } from "./files";
import { registerAttachments, type NativeIntent } from "./intake";
import { folderOf, pollNativePathLeases } from "../leases";
import { problemOf } from "../problems";

// What the pages share of the native file operations: one set of save and
// import operations and one drop subscription per page load.

const nativeFiles = new WeakMap<Services, NativeFiles>();
const dropRouters = new WeakMap<Services, DropRouter>();

export function nativeFilesFor(s: Pick<Services, "shell">): NativeFiles {
  let files = nativeFiles.get(s as Services);
  if (!files) {
    files = new NativeFiles(s.shell);
    nativeFiles.set(s as Services, files);
  }
  return files;
}

// Whether the backend takes the shell's path leases, asked once per page
// load; false outside the shell.
const leaseSupport = new WeakMap<Services, Promise<boolean>>();
export function nativeLeasesUsable(s: Services): Promise<boolean> {
  let answer = leaseSupport.get(s);
  if (!answer) {
    answer = s.shell ? pollNativePathLeases(s.shell, s.http).catch(() => false) : Promise.resolve(false);
    leaseSupport.set(s, answer);
  }
  return answer;
}

export function useNativeFiles(): NativeFiles {
  return nativeFilesFor(useServices());
}

// The page's one subscription to the window's drag-and-drop events, made
// the first time a page asks for it and kept until the page unloads.
export function dropRouterFor(s: Pick<Services, "shell" | "window">): DropRouter | null {
  if (!s.shell) return null;
  let router = dropRouters.get(s as Services);
  if (!router) {
    router = new DropRouter(document);
    dropRouters.set(s as Services, router);
    const scale = s.window ? () => s.window!.scaleFactor() : () => Promise.resolve(1);
    void router.listen(s.shell, scale).catch((error) => console.warn("Could not follow file drops:", error));
  }
  return router;
}

// Runs a save and reports it: a cancelled dialog is silent, a failure shows
// the page's failure toast with the shell's text.
export async function reportSave(
  toasts: Services["toasts"],
  failureTitle: string,
  save: () => Promise<string | undefined>,
): Promise<string | undefined> {
  try {
    return await save();
  } catch (error) {
    if (isDownloadCancelled(error)) return undefined;
    const problem = problemOf(error);
    toasts.show(failureTitle, problem.message, undefined, { details: problem.details ?? undefined });
    return undefined;
  }
}

// A saved file, said the way the page's saves say it: its name and the folder
// it went to, so the user knows where to look.
export function savedText(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (at < 0) return t("Saved {0}", path);
  return t("Saved {0} to {1}", path.slice(at + 1), folderOf(path));
}

// Runs a save as `reportSave` does and, when a file was written, says so.
export async function saveAndTell(
  toasts: Services["toasts"],
  failureTitle: string,
  save: () => Promise<string | undefined>,
): Promise<string | undefined> {
  const path = await reportSave(toasts, failureTitle, save);
  if (path) toasts.show(savedText(path));
  return path;
}

// A page region that takes its own drops while it is mounted.
export function useDropZone(ref: RefObject<Element | null>, onDrop: (paths: string[]) => void, onHover: (on: boolean) => void) {
  const s = useServices();
  const latest = useRef({ onDrop, onHover });
  latest.current = { onDrop, onHover };
  useEffect(() => {
    const router = dropRouterFor(s);
    const element = ref.current;
    if (!router || !element) return;
    const zone: DropZone = {
      onDrop: (paths) => latest.current.onDrop(paths),
      onHover: (on) => latest.current.onHover(on),
    };
    return router.registerZone(element, zone);
  }, [s, ref]);
}

// The chat-wide handler: drops outside any zone, while the chat is mounted.
export function useChatDrops(onDrop: (paths: string[]) => void) {
  const s = useServices();
  const latest = useRef(onDrop);
  latest.current = onDrop;
  useEffect(() => {
    const router = dropRouterFor(s);
    if (!router) return;
    const handler = (paths: string[]) => latest.current(paths);
    router.setFallback(handler);
    return () => router.setFallback(null);
  }, [s]);
}

// "Couldn't read a dropped file" or "Couldn't read {0} dropped files".
export function unreadableDropsTitle(count: number): string {
  return count === 1 ? t("Couldn't read a dropped file") : t("Couldn't read {0} dropped files", count);
}

// The bytes of a registered path, read now, for zones that need them in
// the page (previews, players, pickers).
export async function readRegisteredFile(shell: ShellApi, intent: NativeIntent): Promise<File> {
  const reply = await shell.invoke<{ name: string; mimeType: string; base64: string }>("read_native_attachment_file", {
    token: intent.path.token,
  });
  return new File([new Uint8Array(base64ToBytes(reply.base64))], reply.name, {
    type: reply.mimeType,
    lastModified: intent.path.modifiedMs ?? Date.now(),
  });
}

// A drop on a zone that wants the files in the page: refusals said, the
// accepted paths registered and read. Failures are reported; the files
// that could be read are returned.
export async function readDroppedFiles(
  s: Pick<Services, "shell" | "toasts">,
  paths: string[],
  accepts: (path: string) => boolean,
  acceptsText: string,
): Promise<File[]> {
  if (!s.shell || paths.length === 0) return [];
  const refusal = zoneRefusal(paths, accepts, acceptsText);
  if (refusal) s.toasts.show(t(refusal.title), refusal.body === undefined ? undefined : t(refusal.body));
  const accepted = paths.filter(accepts);
  if (accepted.length === 0) return [];
  const registered = await registerAttachments(s.shell, accepted);
  const reads = await Promise.allSettled(registered.intents.map((intent) => readRegisteredFile(s.shell!, intent)));
  const files = reads.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const unread = registered.failed + reads.length - files.length;
  if (unread > 0) s.toasts.show(unreadableDropsTitle(unread), registered.failureText ?? undefined);
  return files;
}
