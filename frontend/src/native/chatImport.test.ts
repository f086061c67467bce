// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { deferred } from "../timing";
import {
  CHAT_IMPORT_STORES_IN_FLIGHT,
  ChatImportGate,
  JsonValueSplitter,
  TRAILING_TEXT_MESSAGE,
  VALUE_TOO_LARGE_MESSAGE,
  importChats,
  type ImportSource,
} from "./chatImport";
import { CHUNK_SIZE } from "./files";

// A picked file read through the shell: `bytes` may be shorter than the
// picked size (it shrank) and pieces may be cut anywhere.
function source(name: string, content: string | Uint8Array, options: { size?: number; piece?: number } = {}) {
  const bytes = typeof content === "string" ? new TextEncoder().encode(content) : content;
  const reads: Array<[number, number]> = [];
  const src: ImportSource = {
    name,
    size: options.size ?? bytes.length,
    strict: true,
    async read(offset, length) {
      reads.push([offset, length]);
      return bytes.slice(offset, offset + Math.min(length, options.piece ?? length));
    },
  };
  return { src, reads };
}

function recorder(fail: (c: unknown) => boolean = () => false) {
  const stored: unknown[] = [];
  return {
    stored,
    deps: {
      store: async (c: unknown) => {
        if (fail(c)) throw new Error("backend refused");
        stored.push(c);
      },
      parseText: (_f: string, text: string) => text.split("\n---\n").filter(Boolean),
    },
  };
}

describe("splitting an export into values", () => {
  const split = (pieces: string[]) => {
    const values: string[] = [];
    const splitter = new JsonValueSplitter((v) => values.push(v));
    for (const p of pieces) splitter.push(p);
    splitter.finish();
    return values;
  };

  it.each([
    ["one array", ['[{"a":1}, {"b":"]"} ,2]'], ['{"a":1}', '{"b":"]"}', "2"]],
    ["values one per line", ['{"a":1}\n{"b":2}\n"s"\n'], ['{"a":1}', '{"b":2}', '"s"']],
    ["cut inside strings and escapes", ['[{"a":"x\\', '"y"}', ',{"b":[1,', "2]}]"], ['{"a":"x\\"y"}', '{"b":[1,2]}']],
    ["an empty array", ["[ ]"], []],
  ])("%s", (_name, pieces, expected) => {
    expect(split(pieces)).toEqual(expected);
  });

  it("refuses text after the closing bracket", () => {
    expect(() => split(['[{"a":1}] {"b":2}'])).toThrow(TRAILING_TEXT_MESSAGE);
  });

  it("refuses one value larger than it may hold", () => {
    const splitter = new JsonValueSplitter(() => undefined, 10);
    expect(() => splitter.push('[{"a":"0123456789"')).toThrow(VALUE_TOO_LARGE_MESSAGE);
  });
});

describe("chat import", () => {
  it("reads in chunks of at most 8 MiB and decodes UTF-8 across piece boundaries", async () => {
    const convs = Array.from({ length: 3 }, (_, i) => ({ title: `é${i}`, pad: "x".repeat(3_000_000) }));
    const { src, reads } = source("export.json", JSON.stringify(convs));
    const { stored, deps } = recorder();
    const outcome = await importChats(src, deps);
    expect(outcome).toMatchObject({ ok: true, title: "Imported 3 conversations to Recents.", stored: 3 });
    expect(stored.map((c) => (c as { title: string }).title)).toEqual(["é0", "é1", "é2"]);
    expect(reads.map(([, len]) => len)).toEqual([CHUNK_SIZE, src.size - CHUNK_SIZE]);
  });

  it("a file that shrank after it was picked stops and keeps what was stored", async () => {
    const content = '{"n":1}\n{"n":2}\n';
    const { src } = source("chats.jsonl", content, { size: content.length + 10, piece: 8 });
    const { stored, deps } = recorder();
    const outcome = await importChats(src, deps);
    expect(stored).toHaveLength(2);
    expect(outcome.ok).toBe(false);
    expect(outcome.description).toBe(
      `2 conversations were imported before it stopped. chats.jsonl ended after ${content.length} of ${content.length + 10} bytes; it changed after it was picked.`,
    );
  });

  it("a CSV over 64 MiB is refused before anything is read", async () => {
    const { src, reads } = source("chats.CSV", "", { size: 67_108_865 });
    const outcome = await importChats(src, recorder().deps);
    expect(outcome.description).toBe("chats.CSV is too large to import as CSV (maximum 64 MiB).");
    expect(reads).toEqual([]);
  });

  it("text after the array's end stops the import with what was stored counted", async () => {
    const { src } = source("a.json", '[{"n":1}] trailing');
    const outcome = await importChats(src, recorder().deps, "Thesis");
    expect(outcome.description).toBe(`1 conversation was imported before it stopped. ${TRAILING_TEXT_MESSAGE}`);
  });

  it("invalid UTF-8 in a shell-picked file stops the import", async () => {
    const { src } = source("a.json", new Uint8Array([0x5b, 0xff, 0x5d]));
    const outcome = await importChats(src, recorder().deps);
    expect(outcome.ok).toBe(false);
    expect(outcome.description).toMatch(/./);
  });

  it.each([
    ["nothing in the file", "[]", () => false, { title: "No conversations found in file." }],
    ["every store failed", '[{"a":1}]', () => true, { title: "Import failed.", description: "1 conversation could not be saved." }],
    [
      "some failed, one unreadable",
      '{"a":1}\n{"a":2}\n{oops}\n',
      (c: unknown) => (c as { a: number }).a === 2,
      { title: "Imported 1 conversation to Thesis; 2 could not be saved." },
    ],
  ])("%s", async (_name, content, fail, expected) => {
    const { src } = source("x.ndjson", content);
    expect(await importChats(src, recorder(fail).deps, "Thesis")).toMatchObject(expected);
  });

  it("keeps at most six stores in flight", async () => {
    const gates = Array.from({ length: 10 }, () => deferred());
    let inFlight = 0;
    let peak = 0;
    let i = 0;
    const { src } = source("x.json", JSON.stringify(gates.map((_, n) => ({ n }))));
    const run = importChats(src, {
      store: async () => {
        const gate = gates[i++];
        inFlight++;
        peak = Math.max(peak, inFlight);
        await gate.promise;
        inFlight--;
      },
      parseText: () => [],
    });
    for (const gate of gates) {
      await new Promise((r) => setTimeout(r, 0));
      gate.resolve();
    }
    expect((await run).stored).toBe(10);
    expect(peak).toBe(CHAT_IMPORT_STORES_IN_FLIGHT);
  });

  it("reports progress after every 25 stored conversations", async () => {
    const messages: string[] = [];
    const { src } = source("x.json", JSON.stringify(Array.from({ length: 50 }, (_, n) => n)));
    await importChats(src, { ...recorder().deps, onProgress: (m) => messages.push(m) });
    expect(messages).toEqual(["Importing chats: 25 so far (100%)...", "Importing chats: 50 so far (100%)..."]);
  });

  it("runs one import at a time", async () => {
    const gate = new ChatImportGate();
    const hold = deferred();
    const first = gate.run(() => hold.promise.then(() => "first"));
    await expect(gate.run(async () => "second")).resolves.toBeUndefined();
    hold.resolve();
    await expect(first).resolves.toBe("first");
    await expect(gate.run(async () => "third")).resolves.toBe("third");
  });
});
