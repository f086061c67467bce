import { accountKey, currentAccount, isOwnerAccount } from "../auth/account";
import { t } from "../i18n";
import type { Problem } from "../problems";
import type { Services } from "../services";
import type { KeyValueStore } from "../storage";

// The message a person was writing in each chat and has not sent. Its text
// outlives a page change and a reload: it is kept in the page's storage of
// the signed-in account, so a change of account clears it with the rest of
// that account's data. Its files (the chips) outlive a page change for as
// long as the page is loaded, and never go into storage: the shell's path
// token behind a dropped file lives only as long as its chip. Why its last
// send failed stays beside it, in the page like the chips: it belongs to
// that chat, not to whichever chat is on screen when the failure arrives.

export const DRAFT_KEY_PREFIX = "chat-draft";
// The chat that has no message yet: what is written there waits for the
// next new chat, whichever way the user comes back to it.
export const NEW_CHAT_DRAFT = "new";

// A file the message box holds until the message goes out.
export interface Attachment {
  key: string;
  name: string;
  // A registered native path: its bytes travel by lease when sent.
  token?: string;
  // When the shell forgets the path token (milliseconds since the epoch).
  expiresAtMs?: number;
  file?: File;
  // The backend's id once uploaded, so a failed send does not upload twice.
  uploadedId?: string;
}

const NO_ATTACHMENTS: readonly Attachment[] = Object.freeze([]);

function draftKey(local: KeyValueStore, slot: string): string {
  return accountKey(`${DRAFT_KEY_PREFIX}.${slot}`, currentAccount(local));
}

// The chat a stored draft belongs to, for keys of the signed-in account.
function slotOfKey(key: string, account: string): string | null {
  const head = `${DRAFT_KEY_PREFIX}.`;
  if (!key.startsWith(head)) return null;
  const rest = key.slice(head.length);
  if (isOwnerAccount(account)) return rest.includes(":") ? null : rest;
  const tail = `:${account}`;
  return rest.endsWith(tail) ? rest.slice(0, -tail.length) : null;
}

// Files whose path token the shell has forgotten: they can no longer be sent.
export function expiredAttachments(list: readonly Attachment[], now = Date.now()): Attachment[] {
  return list.filter((a) => !a.uploadedId && a.token && typeof a.expiresAtMs === "number" && now >= a.expiresAtMs);
}

export function attachAgainText(names: readonly string[]): string {
  return names.length === 1
    ? t("{0} needs to be attached again", names[0])
    : t("{0} need to be attached again", names.join(", "));
}

export class ChatDrafts {
  // Texts of chats that keep nothing (a temporary chat), for this page only.
  private readonly unsaved = new Map<string, string>();
  private readonly chips = new Map<string, readonly Attachment[]>();
  private readonly failures = new Map<string, Problem>();
  private version = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly local: KeyValueStore) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  text(slot: string): string {
    return this.unsaved.get(slot) ?? this.local.get(draftKey(this.local, slot)) ?? "";
  }

  // `keep` false: the chat keeps nothing, and neither does its draft.
  setText(slot: string, text: string, keep = true): void {
    const key = draftKey(this.local, slot);
    if (keep) {
      this.unsaved.delete(slot);
      if (text) this.local.set(key, text);
      else this.local.remove(key);
    } else {
      this.local.remove(key);
      this.unsaved.set(slot, text);
    }
    this.changed();
  }

  attachments(slot: string): readonly Attachment[] {
    return this.chips.get(slot) ?? NO_ATTACHMENTS;
  }

  updateAttachments(slot: string, change: (list: readonly Attachment[]) => readonly Attachment[]): void {
    const next = change(this.attachments(slot));
    if (next.length === 0) this.chips.delete(slot);
    else this.chips.set(slot, next);
    this.changed();
  }

  // Why the last send from `slot` failed, until the next send from there.
  failure(slot: string): Problem | null {
    return this.failures.get(slot) ?? null;
  }

  setFailure(slot: string, problem: Problem | null): void {
    if (problem) this.failures.set(slot, problem);
    else if (!this.failures.delete(slot)) return;
    this.changed();
  }

  // The message went out, or its chat is gone: its text, its files and its
  // failure go, and with the chips the page lets go of their path tokens.
  clear(slot: string): void {
    this.unsaved.delete(slot);
    this.chips.delete(slot);
    this.failures.delete(slot);
    this.local.remove(draftKey(this.local, slot));
    this.changed();
  }

  // The message `text` with the files `keys` went out from `slot`, in the
  // chat `chat` (the new chat's message makes it a chat of its own). What
  // the user wrote or attached while it was on its way stays, in that chat:
  // text typed after it, and the files that were not part of it.
  sent(slot: string, chat: string, text: string, keys: readonly string[], keep = true): void {
    const now = this.text(slot);
    const rest = now === text ? "" : now.startsWith(text) ? now.slice(text.length).trimStart() : now;
    const files = this.attachments(slot).filter((a) => !keys.includes(a.key));
    this.clear(slot);
    if (files.length > 0) this.chips.set(chat, files);
    this.setText(chat, rest, keep);
  }

  // Drafts of chats the account no longer has (other than the new chat's
  // and those in `keep`).
  forgetMissing(chatIds: ReadonlySet<string>, keep: readonly string[] = []): void {
    const account = currentAccount(this.local);
    const slots = new Set<string>([...this.unsaved.keys(), ...this.chips.keys(), ...this.failures.keys()]);
    for (const key of this.local.keys()) {
      const slot = slotOfKey(key, account);
      if (slot !== null) slots.add(slot);
    }
    for (const slot of slots)
      if (slot !== NEW_CHAT_DRAFT && !chatIds.has(slot) && !keep.includes(slot)) this.clear(slot);
  }
}

const drafts = new WeakMap<Pick<Services, "local">, ChatDrafts>();

// The drafts of this page load.
export function chatDraftsFor(s: Pick<Services, "local">): ChatDrafts {
  let found = drafts.get(s);
  if (!found) {
    found = new ChatDrafts(s.local);
    drafts.set(s, found);
  }
  return found;
}
