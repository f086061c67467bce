import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { encodeNativeFilename } from "../native/files";
import { renderPage, signedInServices } from "../testPages";
import { fakeShell, settle, type Invocation } from "../testing";
import ChatPage from "./ChatPage";
import { blockFileName, splitCodeBlocks } from "./codeBlocks";
import HubPage from "./HubPage";
import { MessageText } from "./messageText";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const mount = renderPage;

function services(fetch: typeof globalThis.fetch, shell = fakeShell({ drain_native_intents: [] }), at = "/chat") {
  return signedInServices(shell, fetch, at);
}

describe("failures in plain words", () => {
  it.each([
    ["offline", () => Promise.reject(new TypeError("Load failed")), "Can't reach the model hub. Check your network connection.", "Load failed"],
    [
      "answering 503",
      async () => new Response("busy", { status: 503 }),
      "The model hub could not answer. Try again later.",
      "The model hub answered 503.",
    ],
  ])("the model hub %s", async (_case, hub, message, details) => {
    vi.stubGlobal("fetch", vi.fn(hub));
    mount(services(vi.fn() as unknown as typeof fetch, undefined, "/hub"), <HubPage params={{}} onReady={() => {}} />);
    const alert = await screen.findByRole("alert", {}, { timeout: 5_000 });
    expect(alert.querySelector("p")?.textContent).toBe(message);
    expect(alert.querySelector("details pre")?.textContent).toBe(details);
  });

  it("a backend's raw refusal above the message box becomes advice, with its detail in a fold", async () => {
    const fetch = vi.fn(async (url: RequestInfo | URL) => {
      if (String(url).endsWith("/v1/models")) return Response.json({ data: [{ id: "m-a" }] });
      return Response.json({ detail: 'expected {"nativePathLease", "name"}' }, { status: 400, statusText: "Bad Request" });
    }) as unknown as typeof globalThis.fetch;
    mount(services(fetch), <ChatPage params={{}} onReady={() => {}} />);
    await screen.findByRole("option", { name: "m-a", selected: true });
    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "Hello" } });
    fireEvent.keyDown(box, { key: "Enter" });
    const alert = await screen.findByRole("alert");
    expect(alert.querySelector("p")?.textContent).toBe(
      "The model couldn't answer this message. Try again. If it keeps failing, copy the details for support.",
    );
    expect(alert.querySelector("details pre")?.textContent).toBe('400 Bad Request: expected {"nativePathLease", "name"}');
  });
});

describe("code in answers", () => {
  it.each([
    ["python main.py", "main.py"],
    ['js title="app.js"', "app.js"],
    ["html", "snippet.html"],
    ["rust", "snippet.rs"],
    ["", "snippet.txt"],
    ["config.yaml", "config.yaml"],
    ["sh ../../etc/passwd.txt", "passwd.txt"],
  ])("a block fenced %j is saved as %s", (info, name) => {
    expect(blockFileName(info)).toBe(name);
  });

  it("splits prose from fenced blocks and keeps the code exactly", () => {
    expect(splitCodeBlocks("Run this:\n```python main.py\nprint('a')\n\nprint('b')\n```\nDone.")).toEqual([
      { kind: "text", text: "Run this:\n" },
      { kind: "code", language: "python", name: "main.py", code: "print('a')\n\nprint('b')" },
      { kind: "text", text: "\nDone." },
    ]);
  });

  it.each([
    ["a code block", "```python main.py\nprint(1)\n```", [], "main.py", "print(1)"],
    ["an HTML preview", "```html\n<h1>Hi</h1>\n```", ["Preview"], "snippet.html", "<h1>Hi</h1>"],
  ])("saves %s under the block's name", async (_case, text, before, name, content) => {
    let saved: Invocation | null = null;
    const shell = fakeShell({
      save_native_file: (_a: unknown, call: Invocation) => {
        saved = call;
        return `/home/u/${name}`;
      },
    });
    const s = services(vi.fn() as unknown as typeof fetch, shell);
    mount(s, <MessageText text={text} />);
    for (const button of before) fireEvent.click(screen.getByRole("button", { name: button }));
    if (before.includes("Preview")) expect(document.querySelector("iframe.html-preview")?.getAttribute("sandbox")).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await act(settle);
    await waitFor(() => expect(saved).not.toBeNull());
    expect(saved!.headers["x-zelvo-default-name"]).toBe(encodeNativeFilename(name));
    expect(new TextDecoder().decode(saved!.body!)).toBe(content);
    // It says where the file went, as every save does.
    await waitFor(() => expect(s.toasts.getState().map((toast) => toast.title)).toEqual([`Saved ${name} to /home/u`]));
  });
});
