import type { ShellApi } from "../shell";
import { base64ToBytes } from "./files";

// Files that reach the page as native paths (drops, pickers) or from the
// clipboard, and the page's own limits on them.

// A picked folder or dropped project file counts as expired this long
// before the shell's own expiry, so that it never runs out between the
// page's check and the backend's.
export const TOKEN_MARGIN_MS = 30_000;

export function tokenExpired(expiresAtMs: number, nowMs = Date.now()): boolean {
  return nowMs >= expiresAtMs - TOKEN_MARGIN_MS;
}

export const DROP_EXPIRED_MESSAGE = "The drop expired. Add it again from the project.";

// ---- drops -----------------------------------------------------------------

export const IMAGE_EXTENSIONS = ["jpg", "jpeg", "png", "webp", "gif", "heic", "heif", "avif", "bmp", "tif", "tiff"];
export const AUDIO_EXTENSIONS = [
  "wav", "mp3", "m4a", "m4b", "ogg", "oga", "opus", "flac", "aac", "aiff", "aif", "aifc", "caf", "wma", "amr", "mp2",
  "weba", "mka",
];
export const VIDEO_EXTENSIONS = [
  "mp4", "m4v", "mov", "webm", "mkv", "avi", "mpg", "mpeg", "wmv", "flv", "3gp", "3g2", "ogv", "m2ts",
];
const OFFICE_DOCUMENTS = ["pdf", "html", "htm", "docx", "xlsx", "xlsm", "pptx", "ods", "odt", "rtf", "doc", "xls", "ppt", "odp"];
const SOURCE_AND_TEXT = [
  "txt", "md", "markdown", "csv", "tsv", "json", "jsonl", "ndjson", "xml", "yaml", "yml", "toml", "ini", "cfg", "conf",
  "log", "tex", "rst", "sql", "py", "js", "mjs", "cjs", "ts", "tsx", "jsx", "c", "h", "cc", "cpp", "hpp", "cxx", "cs",
  "java", "kt", "kts", "go", "rs", "rb", "php", "swift", "m", "mm", "scala", "sh", "bash", "zsh", "fish", "ps1", "bat",
  "lua", "pl", "r", "dart", "css", "scss", "less", "vue", "svelte", "proto", "gradle", "cmake", "dockerfile", "env",
];
// Converted by the backend when tools are on.
const CONVERTED_BY_TOOLS = ["epub", "msg", "eml"];
export const DOCUMENT_EXTENSIONS = [...OFFICE_DOCUMENTS, ...SOURCE_AND_TEXT, ...CONVERTED_BY_TOOLS];

export const MAX_AUDIO_DROP = 8;
export const MAX_VIDEO_DROP = 1;

export type DropCategory = "document" | "image" | "audio" | "video";
export type DropClass =
  | { kind: "none" }
  | { kind: "model"; path: string }
  | { kind: "unsupported" }
  | { kind: DropCategory; paths: string[] }
  | { kind: "mixed"; paths: string[] };

function extensionOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function categoryOf(path: string): DropCategory | null {
  const ext = extensionOf(path);
  if (IMAGE_EXTENSIONS.includes(ext)) return "image";
  if (AUDIO_EXTENSIONS.includes(ext)) return "audio";
  if (VIDEO_EXTENSIONS.includes(ext)) return "video";
  if (DOCUMENT_EXTENSIONS.includes(ext)) return "document";
  return null;
}

export function classifyDrop(paths: readonly string[]): DropClass {
  if (paths.length === 0) return { kind: "none" };
  if (paths.some((p) => p.toLowerCase().endsWith(".gguf"))) {
    return paths.length === 1 ? { kind: "model", path: paths[0] } : { kind: "unsupported" };
  }
  const categories = paths.map(categoryOf);
  if (categories.includes(null)) return { kind: "unsupported" };
  if (categories.filter((c) => c === "audio").length > MAX_AUDIO_DROP) return { kind: "unsupported" };
  if (categories.filter((c) => c === "video").length > MAX_VIDEO_DROP) return { kind: "unsupported" };
  const distinct = new Set(categories);
  if (distinct.size === 1) return { kind: categories[0] as DropCategory, paths: [...paths] };
  return { kind: "mixed", paths: [...paths] };
}

export const UNSUPPORTED_DROP_MESSAGE =
  `Supported files: PDF, Office documents, HTML, source and text files, ` +
  `${CONVERTED_BY_TOOLS.map((e) => e.toUpperCase()).join("/")} with Tools on, images, ` +
  `up to ${MAX_AUDIO_DROP} of audio files, one of video files, or a single .gguf model.`;

export function attachUnavailableTitle(category: DropCategory | "mixed"): string {
  const noun = { document: "files", mixed: "files", image: "images", audio: "audio", video: "video" }[category];
  return `Attaching ${noun} is unavailable right now`;
}
export const ATTACH_UNAVAILABLE_DESCRIPTION = "Retry once this chat is ready for attachments.";

export interface NativePathRef {
  token: string;
  displayLabel: string;
  expiresAtMs: number;
  sizeBytes?: number;
  modifiedMs?: number;
}

export interface NativeIntent {
  id: string;
  kind: string;
  displayLabel: string;
  path: NativePathRef;
}

export interface RegisteredDrop {
  intents: NativeIntent[];
  failed: number;
  // "Could not attach dropped files" with this text, when any failed.
  failureText: string | null;
}

// Registers every path in parallel and waits for all.
export async function registerAttachments(shell: ShellApi, paths: readonly string[]): Promise<RegisteredDrop> {
  const results = await Promise.allSettled(
    paths.map((path) => shell.invoke<NativeIntent>("register_native_attachment_path", { path })),
  );
  const intents: NativeIntent[] = [];
  let firstError: unknown = undefined;
  let failed = 0;
  for (const r of results) {
    if (r.status === "fulfilled") intents.push(r.value);
    else {
      failed++;
      if (firstError === undefined) firstError = r.reason;
    }
  }
  const failureText =
    failed === 0
      ? null
      : typeof firstError === "string" && firstError
        ? firstError
        : firstError instanceof Error && firstError.message
          ? firstError.message
          : "Some files were skipped.";
  return { intents, failed, failureText };
}

export type LeaseOperation = "attach" | "validate-model" | "load-model" | "dataset-import";

export interface NativeLease {
  nativePathLease: string;
  displayLabel: string;
  expiresAtMs: number;
}

export function consumeLease(shell: ShellApi, token: string, operation: LeaseOperation): Promise<NativeLease> {
  return shell.invoke<NativeLease>("consume_native_path_token", { token, operation });
}

// ---- clipboard ----------------------------------------------------------------

export const CLIPBOARD_MAX_FILES = 8;
export const CLIPBOARD_TOTAL_CAP = 75_497_280;
export const CLIPBOARD_IMAGE_CAP = 20_971_520;
export const CLIPBOARD_IMAGE_MAX_SIDE = 8_192;
export const CLIPBOARD_RGBA_CAP = 67_108_864;

export function clipboardCapFor(mimeType: string): number {
  if (mimeType.startsWith("audio/")) return 26_214_400;
  if (mimeType.startsWith("video/")) return 75_497_280;
  return 20_971_520;
}

export interface ClipboardFile {
  name: string;
  mimeType: string;
  base64: string;
}

function decodedLength(base64: string): number {
  const clean = base64.replace(/=+$/, "");
  return Math.floor((clean.length * 3) / 4);
}

// Applies the clipboard limits to the shell's list; any breach drops the
// whole list, since a partial paste would surprise more than none.
export function clipboardFilesFrom(entries: unknown, now = Date.now()): File[] {
  if (!Array.isArray(entries) || entries.length > CLIPBOARD_MAX_FILES) return [];
  const list = entries as ClipboardFile[];
  let total = 0;
  for (const entry of list) {
    if (typeof entry?.name !== "string" || typeof entry.base64 !== "string") return [];
    const { name, base64 } = entry;
    if (name === "" || name.length > 255 || name.includes("/") || name.includes("\0")) return [];
    const cap = clipboardCapFor(entry.mimeType ?? "");
    if (base64.length > Math.ceil((cap * 4) / 3) + 4) return [];
    const size = decodedLength(base64);
    if (size > cap) return [];
    total += size;
  }
  if (total > CLIPBOARD_TOTAL_CAP) return [];
  const files: File[] = [];
  for (const entry of list) {
    if (entry.base64 === "") continue;
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(entry.base64);
    } catch {
      return [];
    }
    if (bytes.length > clipboardCapFor(entry.mimeType ?? "")) return [];
    files.push(new File([new Uint8Array(bytes)], entry.name, { type: entry.mimeType || "application/octet-stream", lastModified: now }));
  }
  return files;
}

export function clipboardPngFrom(bytes: Uint8Array | null | undefined, now = Date.now()): File | null {
  if (!bytes || bytes.length === 0 || bytes.length > CLIPBOARD_IMAGE_CAP) return null;
  return new File([new Uint8Array(bytes)], "pasted-image.png", { type: "image/png", lastModified: now });
}

function asBytes(reply: unknown): Uint8Array | null {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
  return null;
}

// The files of a paste the browser could not give us. Any failure gives
// nothing: the paste then simply has no effect. Only the Linux path is
// built here: the shell ships for Linux alone.
export async function readNativeClipboard(shell: ShellApi): Promise<File[]> {
  try {
    const files = clipboardFilesFrom(await shell.invoke<unknown>("read_native_clipboard_files"));
    if (files.length > 0) return files;
    const png = clipboardPngFrom(asBytes(await shell.invoke<unknown>("read_native_clipboard_png")));
    return png ? [png] : [];
  } catch {
    return [];
  }
}

export interface ClipboardLike {
  types: readonly string[];
  getData(type: string): string;
}

// Whether a paste should be taken over by the shell's clipboard read.
export function pasteNeedsShell(data: ClipboardLike | null): { native: boolean; preventDefault: boolean } {
  if (!data) return { native: true, preventDefault: false };
  const types = [...data.types];
  const uriList = types.includes("text/uri-list") ? data.getData("text/uri-list") : "";
  const looksLikeFiles =
    types.some((t) => t.startsWith("image/") || t.toLowerCase() === "files" || t.includes("copied-files")) ||
    uriList.split(/\r?\n/).some((line) => line.startsWith("file:"));
  if (looksLikeFiles) return { native: true, preventDefault: true };
  const plain = types.includes("text/plain") ? data.getData("text/plain") : "";
  if (plain === "" && uriList === "") return { native: true, preventDefault: false };
  return { native: false, preventDefault: false };
}
