import { describe, expect, it } from "vitest";

import { loadThreads, saveThreads, type ChatThread } from "../chatStore";
import { encodeNativeFilename } from "../native/files";
import { memoryStore } from "../storage";
import { fakeShell, type Invocation } from "../testing";
import { Toasts } from "../ui/toasts";
import { exportChats, importChatsInto, parseChatText } from "./chatTransfer";

const thread = (id: string, text: string): ChatThread => ({
  id,
  title: text,
  model: "m",
  compareModel: null,
  projectId: null,
  messages: [
    { role: "user", content: text },
    { role: "assistant", content: `re: ${text}` },
  ],
  updatedAt: 1,
});

describe("chat export and import through the shell", () => {
  it("an export imports again, into a project, chunk by chunk", async () => {
    const from = { shell: null, local: memoryStore(), toasts: new Toasts() };
    saveThreads(from.local, [thread("a", "first"), thread("b", "second")]);
    let saved: Uint8Array = new Uint8Array();
    const shell = fakeShell({
      save_native_file: (_args: Record<string, unknown>, call: Invocation) => {
        saved = call.body!;
        return "/home/u/Downloads/zelvo-chats-2026-12-16.json";
      },
    });
    await exportChats({ ...from, shell }, new Date(Date.UTC(2026, 11, 16, 23, 30)));
    expect(shell.invocations[0].headers).toEqual({
      "x-zelvo-default-name": encodeNativeFilename("zelvo-chats-2026-12-16.json"),
    });

    const into = { local: memoryStore(), toasts: new Toasts() };
    const reader = fakeShell({
      pick_native_chat_import: { name: "chats.json", size: saved.length, token: "imp-1" },
      // A shell that hands the file out in small pieces.
      read_native_chat_import_chunk: ({ offset }: Record<string, unknown>) => saved.slice(offset as number, (offset as number) + 7),
    });
    await importChatsInto({ ...into, shell: reader }, { id: "p1", name: "Work" });
    expect(into.toasts.getState().map((t) => t.title)).toEqual(["Imported 2 conversations to Work."]);
    const stored = loadThreads(into.local);
    expect(stored.map((th) => [th.title, th.projectId, th.messages.length]).sort()).toEqual([
      ["first", "p1", 2],
      ["second", "p1", 2],
    ]);
    expect(reader.argsOf("read_native_chat_import_chunk")[0]).toEqual({ token: "imp-1", offset: 0, length: saved.length });
  });

  it("a cancelled pick does nothing", async () => {
    const s = { shell: fakeShell({ pick_native_chat_import: null }), local: memoryStore(), toasts: new Toasts() };
    await importChatsInto(s, null);
    expect(s.toasts.getState()).toEqual([]);
    expect(s.shell.calls).toEqual(["pick_native_chat_import"]);
  });
});

describe("chat text files", () => {
  it.each([
    [
      "CSV grouped by conversation, quoted commas and lines",
      "CSV" as const,
      'conversation,role,content\n1,user,"Hi, there"\n1,assistant,"Two\nlines"\n2,user,Other\n',
      [
        { messages: [{ role: "user", content: "Hi, there" }, { role: "assistant", content: "Two\nlines" }] },
        { messages: [{ role: "user", content: "Other" }] },
      ],
    ],
    ["CSV without a role column", "CSV" as const, "who,text\nuser,hi\n", []],
    [
      "Markdown by headings",
      "Markdown" as const,
      "## User\nWhat is 2+2?\n\n## Assistant\n4\n",
      [{ messages: [{ role: "user", content: "What is 2+2?" }, { role: "assistant", content: "4" }] }],
    ],
  ])("%s", (_name, format, text, expected) => {
    expect(parseChatText(format, text)).toEqual(expected);
  });
});
