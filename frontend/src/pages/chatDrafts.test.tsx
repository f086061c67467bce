import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { switchAccount } from "../auth/account";
import { chatIntake } from "../chatIntake";
import { saveThreads, type ChatThread } from "../chatStore";
import { memoryRouter } from "../router";
import { createServices, type Services } from "../services";
import { KEYS, memoryStore } from "../storage";
import { fakeBackend, renderPage, type Sent } from "../testPages";
import { fakeShell, type FakeShell } from "../testing";
import ChatPage from "./ChatPage";

// The unsent message of each chat: its text in the account's storage, its
// files in the page for as long as it is loaded.

beforeEach(() => {
  Object.defineProperty(document, "elementFromPoint", { value: () => null, configurable: true });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const thread = (id: string, title: string): ChatThread => ({
  id,
  title,
  model: "m-a",
  compareModel: null,
  projectId: null,
  messages: [
    { role: "user", content: `about ${title}` },
    { role: "assistant", content: "ok" },
  ],
  updatedAt: 1,
});

// The page's services over `local` (a reload keeps only that), inside the
// shell when a shell is given.
function services(local: ReturnType<typeof memoryStore>, sent: Sent[], shell: FakeShell | null = null, at = "/chat?thread=a") {
  return createServices({
    insideShell: shell !== null,
    shell,
    router: memoryRouter(at),
    local,
    session: memoryStore(),
    fetch: fakeBackend(sent),
  });
}

function storage() {
  const local = memoryStore({ [KEYS.accessToken]: "tok" });
  saveThreads(local, [thread("a", "Apples"), thread("b", "Boats")]);
  return local;
}

async function openChat(s: Services) {
  const view = renderPage(s, <ChatPage params={{}} onReady={() => {}} />);
  await screen.findByRole("option", { name: "m-a", selected: true });
  return view;
}

const box = () => screen.getByRole("textbox", { name: "Message" }) as HTMLTextAreaElement;
const chips = () => screen.queryAllByTestId("attachment").map((c) => c.firstChild?.textContent);
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });

describe("a chat's unsent message", () => {
  it("keeps its text and its file through a page change and a visit to another chat", async () => {
    const local = storage();
    const s = services(local, []);
    const first = await openChat(s);
    type("Compare the apples");
    act(() => void chatIntake.offer([new File(["png"], "shot.png", { type: "image/png" })]));
    expect(chips()).toEqual(["shot.png"]);

    // Another chat: its own, empty box; then back.
    act(() => s.router.navigate("/chat?thread=b"));
    await waitFor(() => expect(box().value).toBe(""));
    expect(chips()).toEqual([]);
    type("Boats too");
    act(() => s.router.navigate("/chat?thread=a"));
    await waitFor(() => expect(box().value).toBe("Compare the apples"));
    expect(chips()).toEqual(["shot.png"]);

    // Another page, then the chat again.
    first.unmount();
    await openChat(s);
    expect(box().value).toBe("Compare the apples");
    expect(chips()).toEqual(["shot.png"]);
    act(() => s.router.navigate("/chat?thread=b"));
    await waitFor(() => expect(box().value).toBe("Boats too"));
  });

  it("keeps its text, not its files, through a reload, and loses both to a change of account", async () => {
    const local = storage();
    const before = services(local, []);
    const view = await openChat(before);
    type("Half a thought");
    act(() => void chatIntake.offer([new File(["png"], "shot.png", { type: "image/png" })]));
    view.unmount();

    // A reload: new services over the same storage.
    await openChat(services(local, []));
    expect(box().value).toBe("Half a thought");
    expect(chips()).toEqual([]);
    cleanup();

    const reloadAt = vi.fn();
    expect(await switchAccount({ local, session: memoryStore(), shell: null, reloadAt }, "bob", "/chat")).toBe(true);
    expect(local.keys().filter((k) => k.startsWith("chat-draft"))).toEqual([]);
  });

  it("is cleared by sending it, text and files", async () => {
    const local = storage();
    const sent: Sent[] = [];
    const s = services(local, sent);
    const view = await openChat(s);
    type("Look at this");
    act(() => void chatIntake.offer([new File(["png"], "shot.png", { type: "image/png" })]));
    fireEvent.keyDown(box(), { key: "Enter" });
    await screen.findByText("Read it.");
    expect(box().value).toBe("");
    expect(chips()).toEqual([]);
    expect(sent.filter((x) => x.url.endsWith("/api/chat/attachments"))).toHaveLength(1);
    view.unmount();
    await openChat(s);
    expect(box().value).toBe("");
    expect(chips()).toEqual([]);
  });

  it("keeps what was typed and attached while its files were uploading, in a chat and in a new chat", async () => {
    for (const at of ["/chat?thread=a", "/chat?new"]) {
      const local = storage();
      const sent: Sent[] = [];
      let uploaded: () => void = () => {};
      const backend = fakeBackend(sent);
      // The upload answers only when the test says so.
      const slowFetch = (async (url: RequestInfo | URL, init?: RequestInit) => {
        if (String(url).endsWith("/api/chat/attachments")) await new Promise<void>((r) => (uploaded = r));
        return backend(url, init);
      }) as typeof fetch;
      const s = createServices({ insideShell: false, shell: null, router: memoryRouter(at), local, session: memoryStore(), fetch: slowFetch });
      const view = await openChat(s);
      type("Look at this");
      act(() => void chatIntake.offer([new File(["png"], "shot.png", { type: "image/png" })]));
      fireEvent.keyDown(box(), { key: "Enter" });
      await waitFor(() => expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy());

      // While the file is on its way: more words, and another file.
      type("Look at this and then");
      const picker = document.querySelector('input[type="file"]') as HTMLInputElement;
      fireEvent.change(picker, { target: { files: [new File(["txt"], "notes.txt", { type: "text/plain" })] } });
      act(() => uploaded());
      await screen.findByText("Read it.");

      expect(box().value).toBe("and then");
      expect(chips()).toEqual(["notes.txt"]);
      const question = sent.find((x) => x.url.endsWith("/v1/chat/completions"))!.body as { messages: { content: string }[] };
      expect(question.messages.at(-1)!.content).toBe("Look at this");
      view.unmount();
      cleanup();
    }
  });

  it("goes with its chat when the chat is gone", async () => {
    const local = storage();
    const s = services(local, []);
    const view = await openChat(s);
    type("For a chat that will go");
    act(() => void chatIntake.offer([new File(["png"], "shot.png", { type: "image/png" })]));
    view.unmount();

    // "a" leaves the account's chats; the chat page, opened on another
    // chat, lets go of its draft.
    saveThreads(local, [thread("b", "Boats")]);
    act(() => s.router.navigate("/chat?thread=b"));
    const again = await openChat(s);
    expect(local.keys().filter((k) => k.startsWith("chat-draft"))).toEqual([]);
    again.unmount();

    // Should a chat of that id come back, it starts empty.
    saveThreads(local, [thread("a", "Apples"), thread("b", "Boats")]);
    act(() => s.router.navigate("/chat?thread=a"));
    await openChat(s);
    expect(box().value).toBe("");
    expect(chips()).toEqual([]);
  });

  it("drops a dropped file whose path the shell has forgotten, says so, and sends nothing", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 0, 1, 12, 0, 0));
    const registered = Date.now();
    const shell = fakeShell({
      drain_native_intents: [],
      register_native_attachment_path: {
        id: "i1",
        kind: "attachment",
        displayLabel: "report.pdf",
        path: { token: "tok-pdf", displayLabel: "report.pdf", expiresAtMs: registered + 900_000 },
      },
      consume_native_path_token: { nativePathLease: "lease.sig", displayLabel: "report.pdf", expiresAtMs: 1 },
    });
    const sent: Sent[] = [];
    await openChat(services(storage(), sent, shell));
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    act(() => shell.emit("window://drag-drop", { paths: ["/home/u/report.pdf"], position: { x: 1, y: 1 } }));
    await screen.findByTestId("attachment");
    type("Summarise it");

    vi.setSystemTime(registered + 900_000);
    fireEvent.keyDown(box(), { key: "Enter" });
    expect((await screen.findByRole("alert")).textContent).toBe("report.pdf needs to be attached again");
    expect(chips()).toEqual([]);
    expect(box().value).toBe("Summarise it");
    expect(shell.calls).not.toContain("consume_native_path_token");
    expect(sent.filter((x) => !x.url.endsWith("/v1/models"))).toEqual([]);
  });
});

describe("a chat's send failure", () => {
  // A backend whose answers to `route` the test holds back and decides.
  function heldBackend(route: string) {
    const sent: Sent[] = [];
    const backend = fakeBackend(sent);
    let decide: ((r: Response | null) => void) | null = null;
    let requests = 0;
    const fetch = (async (url: RequestInfo | URL, init?: RequestInit) => {
      if (String(url).endsWith(route)) {
        requests++;
        const answer = await new Promise<Response | null>((r) => (decide = r));
        if (answer) return answer;
      }
      return backend(url, init);
    }) as typeof globalThis.fetch;
    // Waits until the page's request is out, then answers it (null: as
    // the backend would).
    const answer = async (response: Response | null) => {
      await waitFor(() => expect(decide).not.toBeNull());
      const release = decide!;
      decide = null;
      act(() => release(response));
    };
    return { fetch, answer, requests: () => requests };
  }
  const refused = () => Response.json({ detail: "no" }, { status: 400 });
  const at = (fetch: typeof globalThis.fetch) =>
    createServices({ insideShell: false, shell: null, router: memoryRouter("/chat?new"), local: storage(), session: memoryStore(), fetch });
  const alert = () => screen.queryByRole("alert")?.querySelector("p")?.textContent ?? null;
  const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
  // The page takes its model a moment after it lists the models.
  const sendNow = async () => {
    await waitFor(() => expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", false));
    fireEvent.keyDown(box(), { key: "Enter" });
  };

  it("stays with the new chat's box when its upload is refused, away and back, until the next send", async () => {
    const backend = heldBackend("/api/chat/attachments");
    const s = at(backend.fetch);
    const first = await openChat(s);
    type("Look at this");
    act(() => void chatIntake.offer([new File(["png"], "Screenshot 1.png", { type: "image/png" })]));
    await sendNow();
    await backend.answer(refused());
    const failure = "The server couldn't take Screenshot 1.png. Try again. If it keeps failing, copy the details for support.";
    await waitFor(() => expect(alert()).toBe(failure));

    // An older chat from the list: its own box, and no failure of another's.
    click("Boats");
    await screen.findByText("about Boats");
    expect(alert()).toBeNull();
    expect(chips()).toEqual([]);

    // Back in the new chat, and after a page change, it is still there.
    click("New chat");
    await waitFor(() => expect(alert()).toBe(failure));
    expect(chips()).toEqual(["Screenshot 1.png"]);
    first.unmount();
    await openChat(s);
    expect(alert()).toBe(failure);

    await sendNow();
    expect(alert()).toBeNull();
    await backend.answer(null);
    await screen.findByText("Read it.");
    expect(alert()).toBeNull();
    expect(backend.requests()).toBe(2);
  });

  it("of the answer lands on the chat the message went to, while the user is in another", async () => {
    const backend = heldBackend("/v1/chat/completions");
    const s = at(backend.fetch);
    await openChat(s);
    type("Hello there");
    await sendNow();
    await screen.findByText("Hello there");

    // A fresh new chat while the answer is on its way; then the answer fails.
    click("New chat");
    await waitFor(() => expect(screen.queryByText("Hello there")).toBeNull());
    await backend.answer(refused());
    const stored = await screen.findByRole("button", { name: "Hello there" });
    expect(alert()).toBeNull();

    fireEvent.click(stored);
    await waitFor(() =>
      expect(alert()).toBe("The model couldn't answer this message. Try again. If it keeps failing, copy the details for support."),
    );
  });
});
