import { loadThreads, newId, saveThreads, titleFor, type ChatMessage, type ChatThread } from "../chatStore";
import { t } from "../i18n";
import {
  CHAT_IMPORT_ACCEPT,
  ChatImportGate,
  fileImportSource,
  importChats,
  shellImportSource,
  type ImportSource,
  type TextFormat,
} from "../native/chatImport";
import { nativeFilesFor, reportSave } from "../native/pageFiles";
import type { Services } from "../services";
import { errorText } from "../shell";

// Chat export and import as the settings, the sidebar and the projects
// page offer them.

function utcDate(now: Date): string {
  return now.toISOString().slice(0, 10);
}

export type ExportSet = "chats" | "archived";

export function chatExportName(now = new Date(), set: ExportSet = "chats"): string {
  return `${set === "archived" ? "zelvo-archived-chats-" : "zelvo-chats-"}${utcDate(now)}.json`;
}

// One conversation per array element, so an import can read them one by
// one. The chats in use and the archived ones are exported apart. A saved
// file is confirmed with where it went.
export async function exportChats(
  s: Pick<Services, "shell" | "local" | "toasts">,
  now = new Date(),
  set: ExportSet = "chats",
): Promise<string | undefined> {
  const threads = loadThreads(s.local).filter((th) => (th.archived === true) === (set === "archived"));
  const body = JSON.stringify(threads, null, 2);
  const path = await reportSave(s.toasts, t("Could not export chats"), () =>
    nativeFilesFor(s).downloadFile(body, chatExportName(now, set), "application/json"),
  );
  if (path !== undefined) {
    const count = threads.length;
    s.toasts.show(
      set === "archived"
        ? t("Exported {0} archived chat{1}", count, count === 1 ? "" : "s")
        : t("Exported {0} chat{1}", count, count === 1 ? "" : "s"),
      path,
    );
  }
  return path;
}

const ROLES = new Set(["user", "assistant", "system"]);

function message(role: unknown, content: unknown): ChatMessage | null {
  const r = typeof role === "string" ? role.trim().toLowerCase() : "";
  if (!ROLES.has(r) || typeof content !== "string") return null;
  return { role: r as ChatMessage["role"], content };
}

// A conversation from an export: ours, or anything with a list of
// role/content messages.
export function threadFrom(value: unknown, projectId: string | null): ChatThread | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Partial<ChatThread> & { messages?: unknown; name?: unknown };
  if (!Array.isArray(v.messages)) return null;
  const messages = v.messages
    .map((m) => (m && typeof m === "object" ? message((m as ChatMessage).role, (m as ChatMessage).content) : null))
    .filter((m): m is ChatMessage => m !== null);
  const title =
    typeof v.title === "string" && v.title
      ? v.title
      : typeof v.name === "string" && v.name
        ? v.name
        : titleFor(messages.find((m) => m.role === "user")?.content ?? "");
  return {
    id: newId(),
    title,
    model: typeof v.model === "string" ? v.model : null,
    compareModel: null,
    projectId,
    messages,
    updatedAt: typeof v.updatedAt === "number" ? v.updatedAt : Date.now(),
  };
}

function parseCsvRows(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        field += '"';
        i++;
      } else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") {
      row.push(field);
      field = "";
    } else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
    } else field += c;
  }
  if (field !== "" || row.length > 0) {
    row.push(field);
    rows.push(row);
  }
  return rows.filter((r) => r.some((f) => f !== ""));
}

// CSV: a header with "role" and "content", and optionally a conversation
// column that groups the rows; Markdown: headings "User", "Assistant" or
// "System" start each message of one conversation.
export function parseChatText(format: TextFormat, text: string): unknown[] {
  if (format === "CSV") {
    const [header, ...rows] = parseCsvRows(text);
    if (!header) return [];
    const names = header.map((h) => h.trim().toLowerCase());
    const role = names.indexOf("role");
    const content = names.indexOf("content");
    const group = names.findIndex((n) => n === "conversation" || n === "conversation_id" || n === "thread");
    if (role < 0 || content < 0) return [];
    const conversations = new Map<string, ChatMessage[]>();
    for (const row of rows) {
      const m = message(row[role], row[content] ?? "");
      if (!m) continue;
      const key = group >= 0 ? (row[group] ?? "") : "";
      conversations.set(key, [...(conversations.get(key) ?? []), m]);
    }
    return [...conversations.values()].map((messages) => ({ messages }));
  }
  const messages: ChatMessage[] = [];
  let currentRole: string | null = null;
  let lines: string[] = [];
  const flush = () => {
    const m = currentRole ? message(currentRole, lines.join("\n").trim()) : null;
    if (m && m.content) messages.push(m);
    lines = [];
  };
  for (const line of text.split(/\r?\n/)) {
    const heading = /^#{1,6}\s+(user|assistant|system)\s*:?\s*$/i.exec(line);
    if (heading) {
      flush();
      currentRole = heading[1];
    } else lines.push(line);
  }
  flush();
  return messages.length > 0 ? [{ messages }] : [];
}

const gates = new WeakMap<object, ChatImportGate>();

// Picks a file (the shell's dialog, or the browser's file input) and stores
// its conversations; the outcome shows as a toast. One import at a time.
export async function importChatsInto(
  s: Pick<Services, "shell" | "local" | "toasts">,
  project: { id: string; name: string } | null,
  pickFile: () => Promise<File | null> = () => pickBrowserFile(CHAT_IMPORT_ACCEPT),
): Promise<void> {
  let gate = gates.get(s);
  if (!gate) {
    gate = new ChatImportGate();
    gates.set(s, gate);
  }
  await gate.run(async () => {
    let source: ImportSource;
    try {
      if (s.shell) {
        const picked = await nativeFilesFor(s).pickNativeChatImport();
        if (!picked) return;
        source = shellImportSource(nativeFilesFor(s), picked);
      } else {
        const file = await pickFile();
        if (!file) return;
        source = fileImportSource(file);
      }
    } catch (error) {
      s.toasts.show(t("Import failed."), errorText(error));
      return;
    }
    const outcome = await importChats(source, {
      store: async (conversation) => {
        // Our own older exports held every chat in one document.
        const list =
          conversation && typeof conversation === "object" && Array.isArray((conversation as { threads?: unknown }).threads)
            ? ((conversation as { threads: unknown[] }).threads)
            : [conversation];
        const threads = list.map((c) => threadFrom(c, project?.id ?? null));
        if (threads.some((th) => th === null)) throw new Error("not a conversation");
        saveThreads(s.local, [...(threads as ChatThread[]), ...loadThreads(s.local)]);
      },
      parseText: parseChatText,
      onProgress: (text) => s.toasts.show(text, undefined, 3_000),
    }, project?.name ?? "Recents");
    s.toasts.show(outcome.title, outcome.description);
  });
}

function pickBrowserFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    input.addEventListener("change", () => resolve(input.files?.[0] ?? null), { once: true });
    input.addEventListener("cancel", () => resolve(null), { once: true });
    input.click();
  });
}
