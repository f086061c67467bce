// The page's own storage. Private browsing, a full quota or a disabled
// store make the browser throw; a preference that cannot be kept is treated
// as absent rather than breaking the page.

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
  keys(): string[];
}

export function webStore(storage: () => Storage | null | undefined): KeyValueStore {
  const area = () => {
    try {
      return storage() ?? null;
    } catch {
      return null;
    }
  };
  return {
    get(key) {
      try {
        return area()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        area()?.setItem(key, value);
      } catch {
        // Kept for this page only, through the state that asked.
      }
    },
    remove(key) {
      try {
        area()?.removeItem(key);
      } catch {
        // Nothing stored that could outlive the page.
      }
    },
    keys() {
      const s = area();
      if (!s) return [];
      const out: string[] = [];
      try {
        for (let i = 0; i < s.length; i++) {
          const k = s.key(i);
          if (k !== null) out.push(k);
        }
      } catch {
        return out;
      }
      return out;
    },
  };
}

export function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (key) => data.get(key) ?? null,
    set: (key, value) => void data.set(key, value),
    remove: (key) => void data.delete(key),
    keys: () => [...data.keys()],
  };
}

export const localStore = () => webStore(() => window.localStorage);
export const sessionStore = () => webStore(() => window.sessionStorage);

// Keys of the page's storage whose meaning crosses modules.
export const KEYS = {
  userStopped: "zelvo_server_user_stopped",
  llamaRepair: "zelvo-llama-runtime-repair",
  accessToken: "zelvo_auth_token",
  refreshToken: "zelvo_auth_refresh_token",
  mustChangePassword: "zelvo_auth_must_change_password",
  sessionMark: "zelvo_auth_session_mark",
  loginMode: "zelvo.auth-login-mode.v1",
  account: "zelvo.browser-account.v1",
  accountFence: "zelvo.browser-account.fence.v1",
  theme: "theme",
  palette: "palette",
  reloadSnapshot: "zelvo.reload-snapshot.v1",
  chatPreferences: "zelvo_chat_preferences",
  chatThreads: "zelvo_chat_threads",
  userProfile: "zelvo_user_profile",
  appearance: "zelvo_appearance_customization",
} as const;

// A small persisted store: JSON with a version number; older or foreign
// data is handed to `migrate`, unreadable data gives the default.
export function readVersioned<T>(
  store: KeyValueStore,
  key: string,
  version: number,
  fallback: T,
  migrate: (data: unknown, from: number) => T | null = () => null,
): T {
  const text = store.get(key);
  if (text === null) return fallback;
  try {
    const parsed = JSON.parse(text) as { version?: unknown; data?: unknown };
    if (parsed && parsed.version === version) return parsed.data as T;
    const from = typeof parsed?.version === "number" ? parsed.version : 0;
    return migrate(from === 0 ? parsed : parsed.data, from) ?? fallback;
  } catch {
    return fallback;
  }
}

export function writeVersioned(store: KeyValueStore, key: string, version: number, data: unknown): void {
  store.set(key, JSON.stringify({ version, data }));
}
