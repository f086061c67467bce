import type { ShellApi, ShellEvent } from "./shell";

// What the page sent with one command: its arguments (an object, or none),
// its request headers and, for raw-body commands, the body bytes.
export interface Invocation {
  command: string;
  args: Record<string, unknown> | undefined;
  headers: Record<string, string>;
  body: Uint8Array | null;
}

export type Reply = unknown | ((args: Record<string, unknown>, invocation: Invocation) => unknown);

export interface FakeShell extends ShellApi {
  // Command names in the order they were called.
  calls: string[];
  invocations: Invocation[];
  // The arguments of every call of `command`, oldest first.
  argsOf(command: string): Array<Record<string, unknown> | undefined>;
  // Replaces or adds replies while a test runs.
  reply(command: string, reply: Reply): void;
  emit(event: string, payload?: unknown): void;
  listenerCount(event?: string): number;
}

function rawBody(args: unknown): Uint8Array | null {
  if (args instanceof ArrayBuffer) return new Uint8Array(args);
  if (ArrayBuffer.isView(args)) return new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
  return null;
}

// A stand-in for the shell's global object: records every command in order
// and answers from `replies`. A reply function gets the arguments; it may
// throw (the call is rejected with what it threw) or return a promise.
// Unknown commands are rejected as the shell rejects them.
export function fakeShell(replies: Record<string, Reply> = {}, options: { failListen?: string } = {}): FakeShell {
  const listeners = new Map<string, Set<(e: ShellEvent) => void>>();
  const table = new Map<string, Reply>(Object.entries(replies));
  const calls: string[] = [];
  const invocations: Invocation[] = [];
  return {
    calls,
    invocations,
    argsOf: (command) => invocations.filter((i) => i.command === command).map((i) => i.args),
    reply: (command, reply) => void table.set(command, reply),
    async invoke<T>(command: string, args?: unknown, opts?: { headers?: Record<string, string> }): Promise<T> {
      const body = rawBody(args);
      const invocation: Invocation = {
        command,
        args: body ? undefined : (args as Record<string, unknown> | undefined),
        headers: { ...(opts?.headers ?? {}) },
        body: body ? new Uint8Array(body) : null,
      };
      calls.push(command);
      invocations.push(invocation);
      if (!table.has(command)) throw `Command ${command} not found`;
      const reply = table.get(command);
      return (await (typeof reply === "function"
        ? (reply as (a: Record<string, unknown>, i: Invocation) => unknown)(invocation.args ?? {}, invocation)
        : reply)) as T;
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
      for (const fn of [...(listeners.get(event) ?? [])]) fn({ event, payload });
    },
    listenerCount(event?: string) {
      if (event) return listeners.get(event)?.size ?? 0;
      let n = 0;
      for (const set of listeners.values()) n += set.size;
      return n;
    },
  };
}

// Lets pending promise callbacks run (several rounds, for chains of awaits).
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
