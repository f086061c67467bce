import { accountKey, currentAccount } from "./auth/account";
import { KEYS, readVersioned, writeVersioned, type KeyValueStore } from "./storage";

// Conversations are kept in the page's storage of the signed-in account.

export interface ChatMessage {
  role: "user" | "assistant" | "system";
  content: string;
  model?: string;
  // The answer of the second model when two are compared.
  compare?: { model: string; content: string };
  // The names of the files sent with the message.
  attachments?: string[];
}

export interface ChatThread {
  id: string;
  title: string;
  model: string | null;
  compareModel: string | null;
  projectId: string | null;
  messages: ChatMessage[];
  updatedAt: number;
  // Put away by the user: out of the chat's list, kept and exported apart.
  archived?: boolean;
}

export interface ChatPreferences {
  defaultModel: string | null;
  systemPrompt: string;
  temperature: number;
}

export const DEFAULT_CHAT_PREFERENCES: ChatPreferences = { defaultModel: null, systemPrompt: "", temperature: 0.7 };

const THREADS_VERSION = 1;
const PREFS_VERSION = 1;

export function newId(): string {
  return typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
    ? crypto.randomUUID()
    : `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
}

export function loadThreads(local: KeyValueStore): ChatThread[] {
  const list = readVersioned<ChatThread[]>(
    local,
    accountKey(KEYS.chatThreads, currentAccount(local)),
    THREADS_VERSION,
    [],
  );
  return Array.isArray(list) ? list : [];
}

export function saveThreads(local: KeyValueStore, threads: ChatThread[]): void {
  writeVersioned(local, accountKey(KEYS.chatThreads, currentAccount(local)), THREADS_VERSION, threads);
}

export function loadChatPreferences(local: KeyValueStore): ChatPreferences {
  const stored = readVersioned<Partial<ChatPreferences>>(
    local,
    accountKey(KEYS.chatPreferences, currentAccount(local)),
    PREFS_VERSION,
    {},
  );
  return { ...DEFAULT_CHAT_PREFERENCES, ...(stored ?? {}) };
}

export function saveChatPreferences(local: KeyValueStore, prefs: ChatPreferences): void {
  writeVersioned(local, accountKey(KEYS.chatPreferences, currentAccount(local)), PREFS_VERSION, prefs);
}

export function searchThreads(threads: ChatThread[], query: string): ChatThread[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...threads].sort((a, b) => b.updatedAt - a.updatedAt);
  return threads
    .filter((t) => t.title.toLowerCase().includes(q) || t.messages.some((m) => m.content.toLowerCase().includes(q)))
    .sort((a, b) => b.updatedAt - a.updatedAt);
}

export function titleFor(text: string): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > 60 ? `${line.slice(0, 59)}…` : line || "New chat";
}
