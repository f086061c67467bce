import type { ShellApi, ShellEvent } from "./shell";

export interface FakeShell extends ShellApi {
  calls: string[];
  emit(event: string, payload?: unknown): void;
  listenerCount(event?: string): number;
}

// A stand-in for the shell's global object: records every command in order
// and answers from `replies` (a function may throw to reject the call).
export function fakeShell(
  replies: Record<string, unknown | (() => unknown)> = {},
  options: { failListen?: string } = {},
): FakeShell {
  const listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  const calls: string[] = [];
  return {
    calls,
    async invoke<T>(command: string): Promise<T> {
      calls.push(command);
      if (!(command in replies)) throw `Command ${command} not found`;
      const reply = replies[command];
      return (typeof reply === "function" ? (reply as () => unknown)() : reply) as T;
    },
    listen<T>(event: string, handler: (e: ShellEvent<T>) => void) {
      if (event === options.failListen) return Promise.reject(`cannot listen to ${event}`);
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      const entry = (e: ShellEvent) => handler(e as ShellEvent<T>);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
    emit(event: string, payload: unknown = null) {
      for (const fn of listeners.get(event) ?? []) fn({ event, payload });
    },
    listenerCount(event?: string) {
      if (event) return listeners.get(event)?.size ?? 0;
      let n = 0;
      for (const set of listeners.values()) n += set.size;
      return n;
    },
  };
}
