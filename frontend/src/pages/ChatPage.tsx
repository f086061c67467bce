import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";

import { BACKEND_ROUTES } from "../backend/routes";
import {
  loadChatPreferences,
  loadThreads,
  newId,
  saveThreads,
  titleFor,
  type ChatMessage,
  type ChatThread,
} from "../chatStore";
import { chatIntake } from "../chatIntake";
import { t } from "../i18n";
import { problemOf, responseProblem } from "../problems";
import { Icon, IconButton } from "../ui/icons";
import { ProblemText } from "../ui/ProblemText";
import { useFollowEnd } from "../ui/followEnd";
import { useDismiss } from "../ui/useDismiss";
import type { PageProps } from "../appRoutes";
import { useRouter, useSearchParams } from "../router";
import { useServices } from "../services";
import { saveAndTell, useNativeFiles } from "../native/pageFiles";
import { runImportsFor } from "../links/runImport";
import { ModelChip, useChatAttachments } from "./chatAttachments";
import { NEW_CHAT_DRAFT, attachAgainText, chatDraftsFor } from "./chatDrafts";
import { MessageText } from "./messageText";
import { RunSettingsReview } from "./RunSettingsReview";
import { usePageReady, useServedModels } from "./common";
import { loadProjects } from "./projects";
import { BROWSER_TOOLS, MAX_TOOL_ROUNDS, ToolCallCollector, type ToolCall } from "../browser/agentTools";

// The browser tools, while the browser panel shows pages in native views:
// the assistant's calls run as steps of the browser agent.
async function browserTools(services: ReturnType<typeof useServices>) {
  const { shell, insideShell } = services;
  if (!shell || !insideShell) return null;
  const { pagePanel } = await import("../browser/panel");
  const panel = pagePanel(shell, services.local, services.toasts, services.activity);
  return panel.supported === true ? { run: (call: ToolCall) => panel.runTool(call) } : null;
}

// Reads an OpenAI-style server-sent event stream, handing on each piece of
// the answer's text, and the pieces of any tool calls.
export async function readCompletionStream(
  body: ReadableStream<Uint8Array>,
  onText: (text: string) => void,
  onToolCalls?: (delta: unknown) => void,
) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    let newline: number;
    while ((newline = buffer.indexOf("\n")) >= 0) {
      const line = buffer.slice(0, newline).trim();
      buffer = buffer.slice(newline + 1);
      if (!line.startsWith("data:")) continue;
      const data = line.slice(5).trim();
      if (data === "[DONE]") return;
      try {
        const chunk = JSON.parse(data) as { choices?: Array<{ delta?: { content?: string; tool_calls?: unknown } }> };
        const text = chunk.choices?.[0]?.delta?.content;
        if (typeof text === "string" && text) onText(text);
        const calls = chunk.choices?.[0]?.delta?.tool_calls;
        if (calls !== undefined) onToolCalls?.(calls);
      } catch {
        // A malformed event carries nothing we can show.
      }
    }
  }
}

function emptyThread(model: string | null, compareModel: string | null, projectId: string | null): ChatThread {
  return { id: newId(), title: "New chat", model, compareModel, projectId, messages: [], updatedAt: Date.now() };
}

export default function ChatPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const services = useServices();
  const { http, local, toasts } = services;
  const runImports = runImportsFor(services);
  const pendingRun = useSyncExternalStore(runImports.subscribe, runImports.get);
  const files = useNativeFiles();
  const router = useRouter();
  const params = useSearchParams();
  const { models, error: modelsError, reload } = useServedModels();
  const prefs = useMemo(() => loadChatPreferences(local), [local]);
  const [threads, setThreads] = useState<ChatThread[]>(() => loadThreads(local));
  const [temporary, setTemporary] = useState(false);
  const [busy, setBusy] = useState(false);
  // The conversation list, when it is folded away beside the browser panel
  // and brought back over the chat.
  const [threadsOpen, setThreadsOpen] = useState(false);
  const threadsList = useRef<HTMLElement>(null);
  const threadsToggle = useRef<HTMLButtonElement>(null);
  useDismiss(threadsOpen, () => setThreadsOpen(false), [threadsList, threadsToggle]);
  const abort = useRef<AbortController | null>(null);
  const filePicker = useRef<HTMLInputElement>(null);
  const busyRef = useRef(false);
  busyRef.current = busy;

  const threadId = params.get("thread");
  const compareParam = params.get("compare");
  const projectParam = params.get("project");
  const wantsNew = params.get("new") !== null;
  const [current, setCurrent] = useState<ChatThread>(
    () => threads.find((th) => th.id === threadId) ?? emptyThread(prefs.defaultModel, compareParam, projectParam),
  );
  const transcript = useRef<HTMLOListElement>(null);
  useFollowEnd(transcript, current.id);

  // The unsent message of the chat on screen. A chat with no message yet
  // shares the new chat's draft: it is the same chat to the user until
  // something is sent.
  const drafts = chatDraftsFor(services);
  useSyncExternalStore(drafts.subscribe, drafts.getVersion);
  const slot = current.messages.length > 0 || threads.some((th) => th.id === current.id) ? current.id : NEW_CHAT_DRAFT;
  const draft = drafts.text(slot);
  const problem = drafts.failure(slot);
  const setDraft = (text: string) => drafts.setText(slot, text, !temporary);
  const composer = useChatAttachments(() => !busyRef.current, slot);
  const addFilesRef = useRef(composer.addFiles);
  addFilesRef.current = composer.addFiles;

  // Files the rest of the page hands over (the browser panel's
  // screenshots), while a message is not on its way.
  useEffect(
    () =>
      chatIntake.register((files) => {
        if (busyRef.current) return false;
        addFilesRef.current(files);
        return true;
      }),
    [],
  );

  // Drafts of chats that are gone go with them.
  const slotRef = useRef(slot);
  slotRef.current = slot;
  useEffect(() => {
    drafts.forgetMissing(new Set(loadThreads(local).map((th) => th.id)), [slotRef.current]);
  }, [drafts, local]);

  // The address decides which conversation shows.
  useEffect(() => {
    if (wantsNew) {
      setCurrent(emptyThread(prefs.defaultModel, compareParam, projectParam));
      router.navigate("/chat", { replace: true });
    } else if (threadId) {
      const found = loadThreads(local).find((th) => th.id === threadId);
      if (found) setCurrent(found);
    }
  }, [threadId, wantsNew, compareParam, projectParam, prefs.defaultModel, local, router]);

  // A conversation without a model takes the first one the server serves.
  useEffect(() => {
    if (!current.model && models && models.length > 0) setCurrent((c) => ({ ...c, model: models[0].id }));
  }, [models, current.model]);

  const persist = useCallback(
    (thread: ChatThread) => {
      if (temporary) return;
      const rest = loadThreads(local).filter((th) => th.id !== thread.id);
      const next = [thread, ...rest];
      saveThreads(local, next);
      setThreads(next);
    },
    [local, temporary],
  );

  const complete = async (
    model: string,
    history: ChatMessage[],
    attachmentIds: string[],
    signal: AbortSignal,
    onText: (s: string) => void,
    withTools = false,
  ) => {
    // A project's instructions come first, then the user's own.
    const project = current.projectId ? loadProjects(local).find((p) => p.id === current.projectId) : undefined;
    const system = [project?.instructions, prefs.systemPrompt].filter((s) => s && s.trim()).join("\n\n");
    const messages = [
      ...(system ? [{ role: "system", content: system }] : []),
      ...history.map((m) => ({ role: m.role, content: m.content })),
    ];
    const browser = withTools ? await browserTools(services) : null;
    let wire: unknown[] = messages;
    for (let round = 0; ; round++) {
      const offerTools = browser !== null && round < MAX_TOOL_ROUNDS;
      const response = await http.request(BACKEND_ROUTES.chatCompletions, {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "text/event-stream" },
        body: JSON.stringify({
          model,
          messages: wire,
          stream: true,
          temperature: prefs.temperature,
          ...(attachmentIds.length > 0 ? { attachments: attachmentIds } : {}),
          ...(offerTools ? { tools: BROWSER_TOOLS } : {}),
        }),
        signal,
      });
      if (!response.ok) throw await responseProblem(response, t("The model couldn't answer this message."));
      if (!response.body) throw new Error(t("The server sent no answer."));
      const collector = new ToolCallCollector();
      await readCompletionStream(response.body, onText, (delta) => collector.add(delta));
      const calls = collector.list();
      if (!offerTools || calls.length === 0 || signal.aborted) return;
      // Each call's answer goes back with the calls, and the model goes on.
      const answers = [];
      for (const call of calls)
        answers.push({ role: "tool", tool_call_id: call.id, content: await browser.run(call) });
      wire = [
        ...wire,
        {
          role: "assistant",
          content: "",
          tool_calls: calls.map((c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: c.arguments } })),
        },
        ...answers,
      ];
    }
  };

  const send = async () => {
    const text = draft.trim();
    if (!text || busy || !current.model) return;
    // A failure stays with the chat it came from, even when the user has
    // moved to another chat by the time it arrives.
    const sending = slot;
    drafts.setFailure(sending, null);
    // A file whose path the shell has forgotten cannot go out; the message
    // waits for the user to attach it again (or to send without it).
    const expired = composer.dropExpired();
    if (expired.length > 0) {
      drafts.setFailure(sending, { message: attachAgainText(expired.map((a) => a.name)) });
      return;
    }
    const sentDraft = draft;
    setBusy(true);
    // The files go first: a message is not sent without what it refers to.
    let attachmentIds: string[] = [];
    const attachedNames = composer.attachments.map((a) => a.name);
    const attachedKeys = composer.attachments.map((a) => a.key);
    try {
      attachmentIds = await composer.upload();
    } catch (error) {
      drafts.setFailure(sending, problemOf(error));
      setBusy(false);
      return;
    }
    // Only what went out leaves the box: the upload can take a while, and
    // the user may have typed on or attached another file meanwhile.
    drafts.sent(sending, current.id, sentDraft, attachedKeys, !temporary);
    const controller = new AbortController();
    abort.current = controller;
    const history: ChatMessage[] = [
      ...current.messages,
      { role: "user", content: text, ...(attachedNames.length > 0 ? { attachments: attachedNames } : {}) },
    ];
    const answer: ChatMessage = {
      role: "assistant",
      content: "",
      model: current.model,
      compare: current.compareModel ? { model: current.compareModel, content: "" } : undefined,
    };
    let thread: ChatThread = {
      ...current,
      title: current.messages.length === 0 ? titleFor(text) : current.title,
      messages: [...history, answer],
      updatedAt: Date.now(),
    };
    setCurrent(thread);
    const patch = (update: (a: ChatMessage) => ChatMessage) => {
      const messages = [...thread.messages];
      messages[messages.length - 1] = update(messages[messages.length - 1]);
      thread = { ...thread, messages };
      setCurrent(thread);
    };
    try {
      const primary = complete(
        current.model,
        history,
        attachmentIds,
        controller.signal,
        (piece) => patch((a) => ({ ...a, content: a.content + piece })),
        true,
      );
      const second = current.compareModel
        ? complete(current.compareModel, history, attachmentIds, controller.signal, (piece) =>
            patch((a) => ({ ...a, compare: { model: a.compare!.model, content: a.compare!.content + piece } })),
          )
        : Promise.resolve();
      await Promise.all([primary, second]);
    } catch (error) {
      // The message is in its chat by now: the failure is that chat's.
      if (!controller.signal.aborted) drafts.setFailure(thread.id, problemOf(error));
    } finally {
      setBusy(false);
      abort.current = null;
      persist(thread);
    }
  };

  // Puts the chat away: it leaves the list, and Settings exports it apart.
  const archive = () => {
    const next = loadThreads(local).map((th) => (th.id === current.id ? { ...th, archived: true } : th));
    saveThreads(local, next);
    setThreads(next);
    toasts.show(t("Chat archived"), t("Archived chats are in Settings, under Data."));
    router.navigate("/chat?new=1");
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  };

  const noModels = models !== null && models.length === 0;
  // A model named by shared run settings may not be served yet; it shows.
  const modelOptions = [...(models ?? [])];
  if (current.model && !modelOptions.some((m) => m.id === current.model)) modelOptions.push({ id: current.model });
  return (
    <div className={threadsOpen ? "chat threads-open" : "chat"} data-page="chat">
      {pendingRun && (
        <RunSettingsReview
          key={pendingRun.id}
          pending={pendingRun}
          imports={runImports}
          onApplied={(model) => setCurrent((c) => ({ ...c, model }))}
        />
      )}
      <aside className="chat-threads" aria-label={t("Chats")} ref={threadsList}>
        <button
          type="button"
          onClick={() => {
            setThreadsOpen(false);
            router.navigate("/chat?new=1");
          }}
        >
          {t("New chat")}
        </button>
        <ul>
          {threads.filter((th) => !th.archived).map((th) => (
            <li key={th.id}>
              <button
                type="button"
                className={th.id === current.id ? "link active" : "link"}
                onClick={() => {
                  setThreadsOpen(false);
                  router.navigate(`/chat?thread=${encodeURIComponent(th.id)}`);
                }}
              >
                {th.title}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <section className="chat-main">
        <div className="chat-toolbar">
          <IconButton
            ref={threadsToggle}
            icon="chats"
            label={threadsOpen ? t("Hide chats") : t("Show chats")}
            className="chat-threads-toggle"
            aria-expanded={threadsOpen}
            onClick={() => setThreadsOpen((open) => !open)}
          />
          <label>
            {t("Model")}{" "}
            <select
              value={current.model ?? ""}
              onChange={(e) => setCurrent({ ...current, model: e.target.value || null })}
              disabled={!models || modelOptions.length === 0}
            >
              {modelOptions.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.id}
                </option>
              ))}
            </select>
          </label>
          <label className="compare-choice">
            {t("Compare with")}{" "}
            <select
              value={current.compareModel ?? ""}
              onChange={(e) => setCurrent({ ...current, compareModel: e.target.value || null })}
              disabled={!models || noModels}
            >
              <option value="">{t("None")}</option>
              {(models ?? []).map((m) => (
                <option key={m.id} value={m.id}>
                  {m.id}
                </option>
              ))}
            </select>
          </label>
          <label className="check">
            <input type="checkbox" checked={temporary} onChange={(e) => setTemporary(e.target.checked)} />
            {t("Temporary chat")}
          </label>
          {threads.some((th) => th.id === current.id) && (
            <button type="button" className="link" disabled={busy} onClick={archive}>
              {t("Archive chat")}
            </button>
          )}
        </div>
        {noModels && (
          <p className="muted" data-testid="no-models">
            {modelsError ?? t("No model is loaded. Load one from the model hub to start chatting.")}
          </p>
        )}
        <ol className="messages" aria-live="polite" ref={transcript}>
          {current.messages.map((m, i) => (
            <li key={i} className={`message ${m.role}`}>
              {m.compare ? (
                <div className="compare">
                  <div>
                    <div className="muted">{m.model}</div>
                    <MessageText text={m.content} />
                  </div>
                  <div>
                    <div className="muted">{m.compare.model}</div>
                    <MessageText text={m.compare.content} />
                  </div>
                </div>
              ) : (
                <MessageText text={m.content} />
              )}
              {m.attachments && m.attachments.length > 0 && (
                <ul className="chips" aria-label={t("Attached files")}>
                  {m.attachments.map((name, j) => (
                    <li key={j} className="chip">
                      {name}
                    </li>
                  ))}
                </ul>
              )}
              {m.role === "assistant" && m.content && (
                <button
                  type="button"
                  className="link"
                  onClick={() =>
                    void saveAndTell(toasts, t("Could not save the message"), () =>
                      files.downloadFile(m.content, `message-${Date.now()}.md`, "text/markdown"),
                    )
                  }
                >
                  {t("Save as Markdown")}
                </button>
              )}
            </li>
          ))}
        </ol>
        {problem && <ProblemText problem={problem} />}
        {(composer.attachments.length > 0 || composer.modelChip) && (
          <div className="composer-attachments">
            {composer.modelChip && (
              <ModelChip
                intent={composer.modelChip}
                onClose={composer.dropModelChip}
                onLoaded={(model) => {
                  setCurrent((c) => ({ ...c, model }));
                  reload();
                }}
              />
            )}
            {composer.attachments.length > 0 && (
              <ul className="chips" aria-label={t("Attachments")}>
                {composer.attachments.map((a) => (
                  <li key={a.key} className="chip" data-testid="attachment">
                    <span className="chip-name" title={a.name}>
                      {a.name}
                    </span>
                    <IconButton
                      icon="close"
                      label={t("Remove {0}", a.name)}
                      className="link"
                      disabled={busy}
                      onClick={() => composer.remove(a.key)}
                    />
                  </li>
                ))}
              </ul>
            )}
          </div>
        )}
        <div className="composer">
          <textarea
            onPaste={composer.onPaste}
            aria-label={t("Message")}
            rows={3}
            value={draft}
            placeholder={t("Message the model")}
            onChange={(e) => setDraft(e.target.value)}
            onKeyDown={onKeyDown}
          />
          <div className="composer-actions">
            {/* A real button, so that the keyboard reaches it; the file
                input it opens is out of the tab order. */}
            <button type="button" className="secondary button-with-icon" onClick={() => filePicker.current?.click()}>
              <Icon name="plus" /> {t("Attach files")}
            </button>
            <input
              ref={filePicker}
              type="file"
              multiple
              hidden
              tabIndex={-1}
              onChange={(e) => {
                if (e.target.files) composer.addFiles([...e.target.files]);
                e.target.value = "";
              }}
            />
            {busy ? (
              <button type="button" className="secondary" onClick={() => abort.current?.abort()}>
                {t("Stop")}
              </button>
            ) : (
              <button type="button" onClick={() => void send()} disabled={!draft.trim() || !current.model}>
                {t("Send")}
              </button>
            )}
          </div>
        </div>
      </section>
    </div>
  );
}
