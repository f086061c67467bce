import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { loadThreads, saveThreads } from "../chatStore";
import { memoryRouter, RouterContext } from "../router";
import { createServices, ServicesContext } from "../services";
import { KEYS, memoryStore } from "../storage";
import { renderPage } from "../testPages";
import { fakeShell, settle } from "../testing";
import { pagePanel } from "../browser/panel";
import ChatPage, { readCompletionStream } from "./ChatPage";

afterEach(cleanup);

function stream(text: string): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder().encode(text);
  return new ReadableStream({
    start(controller) {
      // Split mid-line, as a network does.
      controller.enqueue(bytes.slice(0, 17));
      controller.enqueue(bytes.slice(17));
      controller.close();
    },
  });
}

const event = (content: string) => `data: ${JSON.stringify({ choices: [{ delta: { content } }] })}\n\n`;

describe("readCompletionStream", () => {
  it("joins the pieces up to [DONE], skipping what carries no text", async () => {
    const pieces: string[] = [];
    await readCompletionStream(
      stream(`${event("Hel")}: keep-alive\n\ndata: {broken\n\n${event("lo")}data: [DONE]\n\n${event("late")}`),
      (p) => pieces.push(p),
    );
    expect(pieces).toEqual(["Hel", "lo"]);
  });
});

describe("the chat page", () => {
  it("streams an answer from each compared model with the stored token, and keeps the chat", async () => {
    const requests: Array<{ url: string; auth: string | null; body: unknown }> = [];
    const fetch = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      const headers = new Headers(init?.headers);
      requests.push({
        url: String(url),
        auth: headers.get("Authorization"),
        body: init?.body ? JSON.parse(String(init.body)) : null,
      });
      if (String(url).endsWith("/v1/models"))
        return new Response(JSON.stringify({ data: [{ id: "m-a" }, { id: "m-b" }] }), { status: 200 });
      const model = JSON.parse(String(init!.body)).model as string;
      return new Response(stream(`${event(`from ${model}`)}data: [DONE]\n\n`), { status: 200 });
    }) as unknown as typeof globalThis.fetch;
    const local = memoryStore({ [KEYS.accessToken]: "tok" });
    const services = createServices({
      insideShell: false,
      shell: null,
      router: memoryRouter("/chat?compare=m-b"),
      local,
      session: memoryStore(),
      fetch,
    });
    render(
      <ServicesContext.Provider value={services}>
        <RouterContext.Provider value={services.router}>
          <ChatPage params={{}} onReady={() => {}} />
        </RouterContext.Provider>
      </ServicesContext.Provider>,
    );
    await screen.findByRole("option", { name: "m-a", selected: true });
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "Say hi\nplease" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Message" }), { key: "Enter" });
    await screen.findByText("from m-b");
    await act(settle);
    expect(screen.getByText("from m-a")).toBeTruthy();
    const completions = requests.filter((r) => r.url.endsWith("/v1/chat/completions"));
    expect(completions.map((r) => (r.body as { model: string }).model).sort()).toEqual(["m-a", "m-b"]);
    expect(completions.every((r) => r.auth === "Bearer tok")).toBe(true);
    expect(completions[0].body).toMatchObject({
      stream: true,
      messages: [{ role: "user", content: "Say hi\nplease" }],
    });
    const [thread] = loadThreads(local);
    expect(thread).toMatchObject({ title: "Say hi", model: "m-a", compareModel: "m-b" });
    expect(thread.messages[1]).toMatchObject({ content: "from m-a", compare: { model: "m-b", content: "from m-b" } });
  });
});

describe("the chat's controls", () => {
  it("attach files from the keyboard; archiving puts the chat away and says where archived chats are", async () => {
    const local = memoryStore({ [KEYS.accessToken]: "tok" });
    saveThreads(local, [
      { id: "a", title: "Apples", model: "m-a", compareModel: null, projectId: null, messages: [{ role: "user", content: "hi" }], updatedAt: 1 },
    ]);
    const fetch = vi.fn(async () => Response.json({ data: [{ id: "m-a" }] })) as unknown as typeof globalThis.fetch;
    const services = createServices({ insideShell: false, shell: null, router: memoryRouter("/chat?thread=a"), local, session: memoryStore(), fetch });
    renderPage(services, <ChatPage params={{}} onReady={() => {}} />);
    // The keyboard reaches "Attach files": a button of its own, which opens the chooser.
    const attach = await screen.findByRole("button", { name: "Attach files" });
    expect(attach.tabIndex).toBe(0);
    const chooser = document.querySelector<HTMLInputElement>("input[type=file]")!;
    const opened = vi.spyOn(chooser, "click");
    fireEvent.click(attach);
    expect(opened).toHaveBeenCalledTimes(1);
    expect(chooser.tabIndex).toBe(-1);

    fireEvent.click(await screen.findByRole("button", { name: "Archive chat" }));
    expect(loadThreads(local)[0].archived).toBe(true);
    expect(services.toasts.getState()).toEqual([
      expect.objectContaining({ title: "Chat archived", body: "Archived chats are in Settings, under Data." }),
    ]);
  });
});

describe("the assistant's browser tools", () => {
  it("runs a tool call as an agent step in the panel's web tab and sends its answer back before the model goes on", async () => {
    const shell = fakeShell({
      browser_view_supported: true,
      browser_view_layered: false,
      browser_view_open_background: null,
      browser_view_agent: () => ({ installed: true, result: { doc: "r1", done: true } }),
    });
    const local = memoryStore({ [KEYS.accessToken]: "tok" });
    const bodies: Array<Record<string, unknown>> = [];
    const fetch = vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
      if (String(url).endsWith("/v1/models")) return new Response(JSON.stringify({ data: [{ id: "m-a" }] }), { status: 200 });
      const body = JSON.parse(String(init!.body)) as Record<string, unknown>;
      bodies.push(body);
      if (bodies.length === 1) {
        const calls = [{ index: 0, id: "c1", function: { name: "browser_click", arguments: '{"ref":' } }];
        const rest = [{ index: 0, function: { arguments: "100001}" } }];
        const chunk = (tool_calls: unknown) => `data: ${JSON.stringify({ choices: [{ delta: { tool_calls } }] })}\n\n`;
        return new Response(stream(`${chunk(calls)}${chunk(rest)}data: [DONE]\n\n`), { status: 200 });
      }
      return new Response(stream(`${event("Clicked it.")}data: [DONE]\n\n`), { status: 200 });
    }) as unknown as typeof globalThis.fetch;
    const services = createServices({ insideShell: true, shell, router: memoryRouter("/chat"), local, session: memoryStore(), fetch });
    const panel = pagePanel(shell, local, services.toasts);
    await panel.start();
    const tab = panel.addTab("https://shop.test/");
    render(
      <ServicesContext.Provider value={services}>
        <RouterContext.Provider value={services.router}>
          <ChatPage params={{}} onReady={() => {}} />
        </RouterContext.Provider>
      </ServicesContext.Provider>,
    );
    await screen.findByRole("option", { name: "m-a", selected: true });
    fireEvent.change(screen.getByRole("textbox", { name: "Message" }), { target: { value: "Buy it" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Message" }), { key: "Enter" });
    await screen.findByText("Clicked it.");
    expect(shell.argsOf("browser_view_agent")[0]).toMatchObject({ tabId: tab, command: { op: { op: "click", ref: 100001 } } });
    expect(bodies[0].tools).toBeDefined();
    expect(bodies[1].messages).toEqual([
      { role: "user", content: "Buy it" },
      {
        role: "assistant",
        content: "",
        tool_calls: [{ id: "c1", type: "function", function: { name: "browser_click", arguments: '{"ref":100001}' } }],
      },
      { role: "tool", tool_call_id: "c1", content: '{"doc":"r1","done":true}' },
    ]);
  });
});
