import { CHUNK_SIZE, blobBytes, type ChatImportSelection, type NativeFiles } from "./files";

// Reading a chat export piece by piece and storing its conversations
// through the backend. How a conversation is stored, and how CSV and
// Markdown files become conversations, is the caller's business.

export const CHAT_IMPORT_TEXT_CAP = 67_108_864;
export const CHAT_IMPORT_PROGRESS_BYTES = 4_194_304;
export const CHAT_IMPORT_PROGRESS_CONVERSATIONS = 25;
export const CHAT_IMPORT_STORES_IN_FLIGHT = 6;
export const CHAT_IMPORT_ACCEPT = ".json,.jsonl,.ndjson,.csv,.md,.markdown";

export const TRAILING_TEXT_MESSAGE = "The export continues after its closing bracket, so it is not one JSON array.";
export const VALUE_TOO_LARGE_MESSAGE =
  "One chat in this export is too large to read in a single piece. Split the export and import the pieces separately.";

export interface ImportSource {
  name: string;
  size: number;
  // Invalid UTF-8 stops the import for files picked through the shell.
  strict: boolean;
  read(offset: number, length: number): Promise<Uint8Array>;
}

export function shellImportSource(files: NativeFiles, picked: ChatImportSelection): ImportSource {
  return {
    name: picked.name,
    size: picked.size,
    strict: true,
    read: (offset, length) => files.readNativeChatImportChunk(picked.token, offset, length),
  };
}

export function fileImportSource(file: File): ImportSource {
  return {
    name: file.name,
    size: file.size,
    strict: false,
    read: (offset, length) => blobBytes(file.slice(offset, offset + length)),
  };
}

// Reads the whole source in pieces, handing each decoded piece on.
export async function readSource(
  source: ImportSource,
  onText: (text: string, bytesRead: number) => void | Promise<void>,
): Promise<void> {
  const decoder = new TextDecoder("utf-8", { fatal: source.strict });
  let offset = 0;
  while (offset < source.size) {
    const length = Math.min(CHUNK_SIZE, source.size - offset);
    const bytes = await source.read(offset, length);
    if (bytes.length === 0) {
      throw new Error(`${source.name} ended after ${offset} of ${source.size} bytes; it changed after it was picked.`);
    }
    offset += bytes.length;
    await onText(decoder.decode(bytes, { stream: true }), offset);
  }
  const rest = decoder.decode();
  if (rest) await onText(rest, offset);
}

// Splits a stream of JSON text into values: one array of values, or values
// one after another. Each value comes out as its own text.
export class JsonValueSplitter {
  private mode: "start" | "array" | "sequence" | "closed" = "start";
  private buffer = "";
  private depth = 0;
  private inString = false;
  private escaped = false;
  private valueStart = -1;
  private expectComma = false;
  private atArrayOpen = true;

  constructor(
    private readonly emit: (valueText: string) => void,
    private readonly maxValueLength = CHAT_IMPORT_TEXT_CAP,
  ) {}

  push(text: string): void {
    let i = this.buffer.length;
    this.buffer += text;
    const buf = this.buffer;
    for (; i < buf.length; i++) {
      const c = buf[i];
      if (this.valueStart >= 0) {
        if (this.inString) {
          if (this.escaped) this.escaped = false;
          else if (c === "\\") this.escaped = true;
          else if (c === '"') {
            this.inString = false;
            if (this.depth === 0) this.endValue(i + 1);
          }
          continue;
        }
        if (c === '"') this.inString = true;
        else if (c === "{" || c === "[") this.depth++;
        else if (c === "}" || c === "]") {
          if (this.depth === 0) {
            // The array's own closing bracket right after a bare value.
            this.endValue(i);
            i--;
            continue;
          }
          this.depth--;
          if (this.depth === 0) this.endValue(i + 1);
        } else if (this.depth === 0 && (c === "," || /\s/.test(c))) {
          this.endValue(i);
          i--;
        }
        continue;
      }
      if (/\s/.test(c)) continue;
      if (this.mode === "closed") throw new Error(TRAILING_TEXT_MESSAGE);
      if (this.mode === "start") this.mode = c === "[" ? "array" : "sequence";
      if (this.mode === "array" && c === "[" && this.atArrayOpen) {
        this.atArrayOpen = false;
        continue;
      }
      if (c === ",") {
        if (this.mode === "array" && this.expectComma) this.expectComma = false;
        // A stray comma stands for an empty, unreadable value.
        else this.emit("");
        continue;
      }
      if (c === "]" && this.mode === "array") {
        this.mode = "closed";
        continue;
      }
      if (c === "}" || c === "]") {
        this.emit(c);
        continue;
      }
      this.beginValue(i);
      i--;
    }
    this.compact();
  }

  // The end of input: a bare value still open ends here.
  finish(): void {
    if (this.valueStart >= 0) {
      if (this.depth === 0 && !this.inString) this.endValue(this.buffer.length);
      else this.emit(this.buffer.slice(this.valueStart));
      this.valueStart = -1;
    }
    this.buffer = "";
  }

  private beginValue(index: number): void {
    this.valueStart = index;
    this.depth = 0;
    this.inString = false;
    this.escaped = false;
    this.expectComma = false;
  }

  private endValue(end: number): void {
    const text = this.buffer.slice(this.valueStart, end);
    this.valueStart = -1;
    this.depth = 0;
    this.expectComma = this.mode === "array";
    this.emit(text);
  }

  private compact(): void {
    const keepFrom = this.valueStart >= 0 ? this.valueStart : this.buffer.length;
    if (this.valueStart >= 0 && this.buffer.length - this.valueStart > this.maxValueLength) {
      throw new Error(VALUE_TOO_LARGE_MESSAGE);
    }
    this.buffer = this.buffer.slice(keepFrom);
    if (this.valueStart >= 0) this.valueStart = 0;
  }
}

export type TextFormat = "CSV" | "Markdown";

export function textFormatOf(name: string): TextFormat | null {
  const lower = name.toLowerCase();
  if (lower.endsWith(".csv")) return "CSV";
  if (lower.endsWith(".md") || lower.endsWith(".markdown")) return "Markdown";
  return null;
}

export interface ChatImportDeps {
  // Stores one conversation (a parsed JSON value, or one the text parser made).
  store(conversation: unknown): Promise<void>;
  // Turns a whole CSV or Markdown file into conversations.
  parseText(format: TextFormat, text: string): unknown[];
  onProgress?(message: string): void;
}

export interface ChatImportOutcome {
  ok: boolean;
  title: string;
  description?: string;
  stored: number;
}

const plural = (n: number) => (n === 1 ? "" : "s");

// Stores conversations with a bounded number in flight.
class StorePool {
  stored = 0;
  failed = 0;
  private running = new Set<Promise<void>>();

  constructor(
    private readonly store: (c: unknown) => Promise<void>,
    private readonly onStored: () => void,
  ) {}

  async add(conversation: unknown | typeof UNREADABLE): Promise<void> {
    if (conversation === UNREADABLE) {
      this.failed++;
      return;
    }
    while (this.running.size >= CHAT_IMPORT_STORES_IN_FLIGHT) await Promise.race(this.running);
    const task: Promise<void> = this.store(conversation).then(
      () => {
        this.stored++;
        this.onStored();
      },
      () => {
        this.failed++;
      },
    );
    const tracked = task.finally(() => this.running.delete(tracked));
    this.running.add(tracked);
  }

  async drain(): Promise<void> {
    while (this.running.size > 0) await Promise.race(this.running);
  }
}

const UNREADABLE = Symbol("unreadable");

export async function importChats(
  source: ImportSource,
  deps: ChatImportDeps,
  destination = "Recents",
): Promise<ChatImportOutcome> {
  let bytesRead = 0;
  let nextByteReport = CHAT_IMPORT_PROGRESS_BYTES;
  let found = 0;
  const progress = () => {
    const percent = source.size > 0 ? Math.floor((bytesRead / source.size) * 100) : 100;
    deps.onProgress?.(`Importing chats: ${pool.stored} so far (${percent}%)...`);
  };
  const pool = new StorePool(deps.store, () => {
    if (pool.stored % CHAT_IMPORT_PROGRESS_CONVERSATIONS === 0) progress();
  });
  const queue: Array<unknown> = [];
  const afterRead = (read: number) => {
    bytesRead = read;
    while (bytesRead >= nextByteReport) {
      nextByteReport += CHAT_IMPORT_PROGRESS_BYTES;
      progress();
    }
  };

  try {
    const format = textFormatOf(source.name);
    if (format) {
      if (source.size > CHAT_IMPORT_TEXT_CAP) {
        throw new Error(
          `${source.name} is too large to import as ${format} (maximum ${CHAT_IMPORT_TEXT_CAP / 1_048_576} MiB).`,
        );
      }
      let text = "";
      await readSource(source, (piece, read) => {
        text += piece;
        afterRead(read);
      });
      for (const conversation of deps.parseText(format, text)) {
        found++;
        await pool.add(conversation);
      }
    } else {
      const splitter = new JsonValueSplitter((valueText) => {
        found++;
        try {
          queue.push(JSON.parse(valueText));
        } catch {
          queue.push(UNREADABLE);
        }
      });
      const flush = async () => {
        for (const conversation of queue.splice(0)) await pool.add(conversation);
      };
      await readSource(source, async (piece, read) => {
        try {
          splitter.push(piece);
        } finally {
          // Values read before a fault are still stored.
          afterRead(read);
          await flush();
        }
      });
      splitter.finish();
      await flush();
    }
    await pool.drain();
  } catch (error) {
    await pool.drain();
    const message = error instanceof Error ? error.message : String(error);
    const n = pool.stored;
    const prefix = n > 0 ? `${n} conversation${n === 1 ? " was" : "s were"} imported before it stopped. ` : "";
    return { ok: false, title: "Import failed.", description: `${prefix}${message}`, stored: n };
  }

  if (found === 0) return { ok: false, title: "No conversations found in file.", stored: 0 };
  const { stored, failed } = pool;
  if (stored === 0) {
    return {
      ok: false,
      title: "Import failed.",
      description: `${failed} conversation${plural(failed)} could not be saved.`,
      stored,
    };
  }
  const title =
    failed > 0
      ? `Imported ${stored} conversation${plural(stored)} to ${destination}; ${failed} could not be saved.`
      : `Imported ${stored} conversation${plural(stored)} to ${destination}.`;
  return { ok: true, title, stored };
}

// One import at a time: a second request while one runs is ignored.
export class ChatImportGate {
  private busy = false;

  async run<T>(task: () => Promise<T>): Promise<T | undefined> {
    if (this.busy) return undefined;
    this.busy = true;
    try {
      return await task();
    } finally {
      this.busy = false;
    }
  }
}
