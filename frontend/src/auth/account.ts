import type { ShellApi } from "../shell";
import { KEYS, type KeyValueStore } from "../storage";

// Which account the page's local data belongs to. Data of one account never
// shows for another: switching clears the previous account's keys, the
// session's state, the page's databases and the embedded browser's data.

export const OWNER_ACCOUNT = "zelvo-ai";

// Keys kept across a change of account: the account marker itself, the
// shared appearance and layout, and a few that are not anyone's data.
const KEPT_KEYS = new Set<string>([
  KEYS.account,
  KEYS.accountFence,
  KEYS.theme,
  KEYS.palette,
  KEYS.appearance,
  KEYS.llamaRepair,
  "zelvo_sidebar_layout",
]);
const KEPT_SESSION_KEYS = new Set<string>([KEYS.userStopped, KEYS.reloadSnapshot]);
const ACCOUNT_PREFIXES = ["zelvo_", "zelvo.", "zelvo-", "chat-draft"];

export function currentAccount(local: KeyValueStore): string {
  return local.get(KEYS.account) ?? OWNER_ACCOUNT;
}

export function isOwnerAccount(account: string | null | undefined): boolean {
  return account === null || account === undefined || account === "" || account === OWNER_ACCOUNT;
}

// The storage key of a store that belongs to one account: the owner's keys
// are plain, other accounts' carry ":" and the account id.
export function accountKey(base: string, account: string): string {
  return isOwnerAccount(account) ? base : `${base}:${account}`;
}

export interface AccountDeps {
  local: KeyValueStore;
  session: KeyValueStore;
  shell: ShellApi | null;
  indexedDB?: Pick<IDBFactory, "databases" | "deleteDatabase"> | null;
  // Leaves the page for `path` with a fresh load.
  reloadAt: (path: string) => void;
}

// What other parts of the page keep per account and forget when it changes
// (the browser panel's history and download list). They register here, so
// this module knows none of them.
export type AccountCleanup = (local: KeyValueStore, shell: ShellApi | null) => Promise<void>;
const accountCleanups = new Set<AccountCleanup>();

// Registering the same clean-up again changes nothing; the returned
// function removes it.
export function addAccountCleanup(cleanup: AccountCleanup): () => void {
  accountCleanups.add(cleanup);
  return () => accountCleanups.delete(cleanup);
}

async function clearBrowsingData(shell: ShellApi | null): Promise<void> {
  if (!shell) return;
  try {
    if ((await shell.invoke<boolean>("browser_view_supported")) !== true) return;
    await shell.invoke("browser_view_clear_data", { closeViews: true });
  } catch {
    // Without browser views there is nothing of the other account to clear.
  }
}

async function deleteDatabases(factory: AccountDeps["indexedDB"]): Promise<void> {
  if (!factory || typeof factory.databases !== "function") return;
  try {
    const list = await factory.databases();
    for (const db of list) if (db.name) factory.deleteDatabase(db.name);
  } catch {
    // A browser that cannot list its databases keeps them.
  }
}

// The owner's keys are plain; another account's end in ":" and its id.
function belongsTo(key: string, account: string): boolean {
  if (isOwnerAccount(account)) return !/:[^:]+$/.test(key);
  return key.endsWith(`:${account}`);
}

// Moves the page's local data to `next`. Returns false when `next` already
// owns it (nothing happens); otherwise clears, records and reloads at `path`.
export async function switchAccount(deps: AccountDeps, next: string, path: string): Promise<boolean> {
  const { local, session } = deps;
  const previous = currentAccount(local);
  if (previous === next || (isOwnerAccount(previous) && isOwnerAccount(next))) return false;

  for (const cleanup of [...accountCleanups]) await cleanup(local, deps.shell);
  await clearBrowsingData(deps.shell);
  for (const key of local.keys()) {
    if (KEPT_KEYS.has(key) || !ACCOUNT_PREFIXES.some((prefix) => key.startsWith(prefix))) continue;
    if (belongsTo(key, previous)) local.remove(key);
  }
  for (const key of session.keys()) if (!KEPT_SESSION_KEYS.has(key)) session.remove(key);
  await deleteDatabases(deps.indexedDB);

  // The fence tells other open pages that a change is under way.
  local.set(KEYS.accountFence, JSON.stringify({ account: next, at: Date.now() }));
  local.set(KEYS.account, next);
  const prefsKey = accountKey(KEYS.chatPreferences, next);
  if (local.get(prefsKey) === null) local.set(prefsKey, JSON.stringify({ version: 1, data: {} }));
  local.remove(KEYS.accountFence);
  deps.reloadAt(path);
  return true;
}

// Another page of the same origin changed the account: reload at once when
// the marker names another account, within `fenceMs` when only the fence
// does (the other page may still be writing).
export function watchAccountChanges(
  win: Pick<Window, "addEventListener" | "removeEventListener">,
  mine: () => string,
  reload: () => void,
  fenceMs = 10_000,
): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const onStorage = (event: StorageEvent) => {
    if (event.key === KEYS.account && (event.newValue ?? OWNER_ACCOUNT) !== mine()) {
      reload();
    } else if (event.key === KEYS.accountFence && event.newValue !== null && timer === null) {
      timer = setTimeout(reload, fenceMs);
    }
  };
  win.addEventListener("storage", onStorage as EventListener);
  return () => {
    win.removeEventListener("storage", onStorage as EventListener);
    if (timer !== null) clearTimeout(timer);
  };
}
