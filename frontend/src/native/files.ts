import type { ShellApi } from "../shell";

// Saving and importing files through the shell's native dialogs, with the
// browser's own download as the fallback outside the shell.

export const NATIVE_FILE_NAME_HEADER = "x-zelvo-default-name";
export const SAVE_TOKEN_HEADER = "x-zelvo-save-token";
// Large bodies travel in pieces of this size, never as one request.
export const CHUNK_SIZE = 8_388_608;

export class DownloadCancelledError extends Error {
  constructor() {
    super("Save cancelled.");
    this.name = "DownloadCancelledError";
  }
}

export function isDownloadCancelled(error: unknown): boolean {
  return error instanceof DownloadCancelledError || (error instanceof Error && error.name === "DownloadCancelledError");
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

// The shell reads the suggested name as Base64 of its UTF-8 bytes, so names
// outside ASCII survive the trip through a request header.
export function encodeNativeFilename(name: string): string {
  return bytesToBase64(new TextEncoder().encode(name));
}

export function downloadFailedText(status: number): string {
  return `Download failed with status ${status}.`;
}

// ---- data: addresses -------------------------------------------------------

const INVALID_DATA_URI = "Invalid data URI.";

export interface DecodedData {
  mimeType: string;
  bytes: Uint8Array;
}

function isHex(c: string | undefined): boolean {
  return c !== undefined && /^[0-9A-Fa-f]$/.test(c);
}

export function decodeDataUrl(address: string): DecodedData {
  let text = address.replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "");
  if (/[\t\n\r]/.test(text)) text = text.replace(/[\t\n\r]/g, "");
  if (!/^d[\t\n\r]*a[\t\n\r]*t[\t\n\r]*a[\t\n\r]*:/i.test(text)) throw new Error(INVALID_DATA_URI);
  const afterScheme = text.slice(text.indexOf(":") + 1);
  const comma = afterScheme.indexOf(",");
  if (comma < 0) throw new Error(INVALID_DATA_URI);
  let header = afterScheme.slice(0, comma);
  let payload = afterScheme.slice(comma + 1);
  const hash = payload.indexOf("#");
  if (hash >= 0) payload = payload.slice(0, hash);

  const base64Tail = /;[ \t]*base64[ \t]*$/i.exec(header);
  const isBase64 = base64Tail !== null;
  if (base64Tail) header = header.slice(0, base64Tail.index);
  let mimeType = header.split(";")[0].trim();
  if (!mimeType.includes("/")) mimeType = "text/plain;charset=US-ASCII";

  if (isBase64) {
    const unescaped = payload.replace(/%([0-9A-Fa-f]{2})/g, (_m, hex: string) => String.fromCharCode(parseInt(hex, 16)));
    try {
      return { mimeType, bytes: base64ToBytes(unescaped) };
    } catch {
      throw new Error(INVALID_DATA_URI);
    }
  }
  const out: number[] = [];
  const encoder = new TextEncoder();
  let run = "";
  const flush = () => {
    if (run) out.push(...encoder.encode(run));
    run = "";
  };
  for (let i = 0; i < payload.length; i++) {
    if (payload[i] === "%" && isHex(payload[i + 1]) && isHex(payload[i + 2])) {
      flush();
      out.push(parseInt(payload.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      run += payload[i];
    }
  }
  flush();
  return { mimeType, bytes: new Uint8Array(out) };
}

function isDataUrl(url: string): boolean {
  return /^d[\t\n\r]*a[\t\n\r]*t[\t\n\r]*a[\t\n\r]*:/i.test(url.replace(/^[\u0000-\u0020]+/, ""));
}

// ---- the operations ----------------------------------------------------------

export type SaveContent = string | Blob | Uint8Array | ArrayBuffer;

export interface ChatImportSelection {
  name: string;
  size: number;
  token: string;
}

export interface TrainingConfigSelection {
  name: string;
  content: string;
}

async function contentBytes(content: SaveContent): Promise<Uint8Array> {
  if (typeof content === "string") return new TextEncoder().encode(content);
  if (content instanceof Uint8Array) return content;
  if (content instanceof ArrayBuffer) return new Uint8Array(content);
  return blobBytes(content);
}

// jsdom's Blob lacks arrayBuffer() in some versions; a FileReader always works.
export function blobBytes(blob: Blob): Promise<Uint8Array> {
  if (typeof blob.arrayBuffer === "function") return blob.arrayBuffer().then((b) => new Uint8Array(b));
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

export interface NativeFilesOptions {
  fetch?: typeof fetch;
  document?: Document;
}

export class NativeFiles {
  private readonly fetcher: typeof fetch;
  private readonly doc: Document;

  constructor(
    private readonly shell: ShellApi | null,
    options: NativeFilesOptions = {},
  ) {
    this.fetcher = options.fetch ?? ((...a) => fetch(...a));
    this.doc = options.document ?? document;
  }

  browserDownload(blob: Blob, fileName: string): void {
    const url = URL.createObjectURL(blob);
    const anchor = this.doc.createElement("a");
    anchor.href = url;
    anchor.download = fileName;
    this.doc.body.appendChild(anchor);
    anchor.click();
    anchor.remove();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }

  private anchorDownload(url: string, fileName: string): void {
    const anchor = this.doc.createElement("a");
    anchor.href = url;
    anchor.download = fileName;
    anchor.rel = "noopener";
    this.doc.body.appendChild(anchor);
    anchor.click();
    anchor.remove();
  }

  async downloadFile(
    content: SaveContent,
    fileName: string,
    mimeType = "application/octet-stream",
  ): Promise<string | undefined> {
    if (!this.shell) {
      const part = content instanceof Uint8Array ? new Uint8Array(content) : content;
      this.browserDownload(new Blob([part as BlobPart], { type: mimeType }), fileName);
      return undefined;
    }
    const body = await contentBytes(content);
    const path = await this.shell.invoke<string | null>("save_native_file", body, {
      headers: { [NATIVE_FILE_NAME_HEADER]: encodeNativeFilename(fileName) },
    });
    if (path === null || path === undefined) throw new DownloadCancelledError();
    return path;
  }

  async downloadBlobStreaming(blob: Blob, fileName: string): Promise<string | undefined> {
    const shell = this.shell;
    if (!shell) {
      this.browserDownload(blob, fileName);
      return undefined;
    }
    const token = await shell.invoke<string | null>("begin_native_file_save", { fileName });
    if (token === null || token === undefined) throw new DownloadCancelledError();
    try {
      for (let offset = 0; offset < blob.size; offset += CHUNK_SIZE) {
        const chunk = await blobBytes(blob.slice(offset, Math.min(offset + CHUNK_SIZE, blob.size)));
        await shell.invoke("append_native_file_save_chunk", chunk, { headers: { [SAVE_TOKEN_HEADER]: token } });
      }
      return await shell.invoke<string>("finish_native_file_save", { token });
    } catch (error) {
      // No partial file is left behind for the user.
      await shell.invoke("cancel_native_file_save", { token }).catch(() => undefined);
      throw error;
    }
  }

  async downloadUrlStreaming(url: string, fileName: string): Promise<string | undefined> {
    if (!this.shell) {
      this.anchorDownload(url, fileName);
      return undefined;
    }
    const path = await this.shell.invoke<string | null>("save_native_file_from_url", { url, fileName });
    if (path === null || path === undefined) throw new DownloadCancelledError();
    return path;
  }

  async downloadUrl(url: string, fileName: string): Promise<string | undefined> {
    if (isDataUrl(url)) {
      const decoded = decodeDataUrl(url);
      return this.downloadFile(decoded.bytes, fileName, decoded.mimeType);
    }
    if (!this.shell) {
      this.anchorDownload(url, fileName);
      return undefined;
    }
    const response = await this.fetcher(url);
    if (!response.ok) throw new Error(downloadFailedText(response.status));
    const bytes = new Uint8Array(await response.arrayBuffer());
    return this.downloadFile(bytes, fileName, response.headers.get("content-type") || "application/octet-stream");
  }

  async urlToBlob(url: string): Promise<Blob> {
    if (isDataUrl(url)) {
      const decoded = decodeDataUrl(url);
      return new Blob([new Uint8Array(decoded.bytes)], { type: decoded.mimeType });
    }
    const response = await this.fetcher(url);
    if (!response.ok) throw new Error(downloadFailedText(response.status));
    return response.blob();
  }

  async pickNativeChatImport(): Promise<ChatImportSelection | null> {
    if (!this.shell) return null;
    return (await this.shell.invoke<ChatImportSelection | null>("pick_native_chat_import")) ?? null;
  }

  async pickNativeTrainingConfig(): Promise<TrainingConfigSelection | null> {
    if (!this.shell) return null;
    return (await this.shell.invoke<TrainingConfigSelection | null>("pick_native_training_config")) ?? null;
  }

  async readNativeChatImportChunk(token: string, offset: number, length: number): Promise<Uint8Array> {
    if (!this.shell) throw new Error("Reading a picked file needs the desktop app.");
    const reply = await this.shell.invoke<unknown>("read_native_chat_import_chunk", { token, offset, length });
    if (reply instanceof Uint8Array) return reply;
    if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
    if (Array.isArray(reply)) return Uint8Array.from(reply as number[]);
    throw new Error("The shell sent no bytes for the picked file.");
  }
}
