import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { startDeepLinks } from "../links/intake";
import { loadModelConfigs } from "../links/runImport";
import { fakeBackend, renderPage, signedInServices, type Sent } from "../testPages";
import { fakeShell, settle, type FakeShell } from "../testing";
import ChatPage from "./ChatPage";
import LibraryPage from "./LibraryPage";
import { AudioPage } from "./MediaPage";
import ProjectsPage from "./ProjectsPage";
import { saveProjects } from "./projects";
import TrainPage from "./TrainPage";

// jsdom draws nothing, so nothing is under any point: drops outside every
// zone, unless a test says otherwise.
const elementFromPoint = vi.fn<(x: number, y: number) => Element | null>(() => null);
beforeEach(() => {
  Object.defineProperty(document, "elementFromPoint", { value: elementFromPoint, configurable: true });
  elementFromPoint.mockReset().mockReturnValue(null);
  if (!URL.createObjectURL) {
    Object.defineProperty(URL, "createObjectURL", { value: () => "blob:x", configurable: true });
    Object.defineProperty(URL, "revokeObjectURL", { value: () => undefined, configurable: true });
  }
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

const backend = fakeBackend;

const inShell = signedInServices;

const mount = renderPage;

const pdfIntent = {
  id: "i1",
  kind: "attachment",
  displayLabel: "report.pdf",
  path: { token: "tok-pdf", displayLabel: "report.pdf", expiresAtMs: Date.now() + 600_000 },
};

describe("drops on the chat", () => {
  it("register the path at once and take its lease for \"attach\" only when the message goes out", async () => {
    const shell = fakeShell({
      drain_native_intents: [],
      register_native_attachment_path: pdfIntent,
      consume_native_path_token: { nativePathLease: "lease.sig", displayLabel: "report.pdf", expiresAtMs: 1 },
    });
    const sent: Sent[] = [];
    const services = inShell(shell, backend(sent));
    mount(services, <ChatPage params={{}} onReady={() => {}} />);
    await screen.findByRole("option", { name: "m-a", selected: true });
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));

    act(() => shell.emit("window://drag-drop", { paths: ["/home/u/report.pdf"], position: { x: 300, y: 200 } }));
    await screen.findByTestId("attachment");
    expect(shell.argsOf("register_native_attachment_path")).toEqual([{ path: "/home/u/report.pdf" }]);
    // Holding the file costs no lease yet.
    expect(shell.calls).not.toContain("consume_native_path_token");

    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "Summarise this" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await screen.findByText("Read it.");
    expect(shell.argsOf("consume_native_path_token")).toEqual([{ token: "tok-pdf", operation: "attach" }]);
    const upload = sent.find((s) => s.url.endsWith("/api/chat/attachments"));
    expect(upload?.body).toEqual({ nativePathLease: "lease.sig", name: "report.pdf" });
    const completion = sent.find((s) => s.url.endsWith("/v1/chat/completions"));
    expect(completion?.body).toMatchObject({ attachments: ["att-1"] });
    expect(screen.queryByTestId("attachment")).toBeNull();
  });

  it.each([
    ["a model with a document", ["/m/a.gguf", "/d/b.pdf"], /^Supported files: /],
    ["nine audio files", Array.from({ length: 9 }, (_, i) => `/a/${i}.mp3`), /^Supported files: /],
  ])("refuse %s without asking the shell", async (_name, paths, message) => {
    const shell = fakeShell({ drain_native_intents: [] });
    const services = inShell(shell, backend([]));
    mount(services, <ChatPage params={{}} onReady={() => {}} />);
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    act(() => shell.emit("window://drag-drop", { paths, position: { x: 1, y: 1 } }));
    await waitFor(() => expect(services.toasts.getState().map((t) => t.title)).toEqual([expect.stringMatching(message)]));
    expect(shell.calls.filter((c) => c.startsWith("register_"))).toEqual([]);
  });

  it("a lease that cannot be taken keeps the message and its file, and sends nothing", async () => {
    const shell = fakeShell({
      drain_native_intents: [],
      register_native_attachment_path: pdfIntent,
      consume_native_path_token: () => {
        throw "The dropped file changed after it was picked.";
      },
    });
    const sent: Sent[] = [];
    const services = inShell(shell, backend(sent));
    mount(services, <ChatPage params={{}} onReady={() => {}} />);
    await screen.findByRole("option", { name: "m-a", selected: true });
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    act(() => shell.emit("window://drag-drop", { paths: ["/home/u/report.pdf"], position: { x: 1, y: 1 } }));
    await screen.findByTestId("attachment");
    const box = screen.getByRole("textbox", { name: "Message" });
    fireEvent.change(box, { target: { value: "Summarise this" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await screen.findByText("The dropped file changed after it was picked.");
    expect(sent.filter((s) => !s.url.endsWith("/v1/models"))).toEqual([]);
    expect((box as HTMLTextAreaElement).value).toBe("Summarise this");
  });
});

describe("a dropped model", () => {
  it.each([
    ["with the backend's memory estimate", true],
    ["without a result when the check's lease is refused", false],
  ])(
    "waits as the pending chip, is checked by a \"validate-model\" lease %s, and Load spends a \"load-model\" lease",
    async (_case, checkLeased) => {
      const shell = fakeShell({
        drain_native_intents: [],
        register_native_model_path: {
          id: "i2",
          kind: "model",
          displayLabel: "tiny.gguf",
          path: { token: "tok-model", displayLabel: "tiny-Q4.gguf", expiresAtMs: Date.now() + 600_000 },
        },
        native_path_leases_usable: true,
        consume_native_path_token: ({ operation }: Record<string, unknown>) => {
          if (operation === "validate-model" && !checkLeased) throw "Native path changed after it was selected.";
          return { nativePathLease: `lease.${String(operation)}`, displayLabel: "tiny-Q4.gguf", expiresAtMs: 1 };
        },
      });
      const sent: Sent[] = [];
      const services = inShell(
        shell,
        backend(sent, (url) =>
          url.endsWith("/api/health")
            ? Response.json({ native_path_leases_supported: true })
            : url.endsWith("/api/models/validate")
              ? Response.json({ valid: true, memoryEstimateBytes: 4_200_000_000 })
              : url.endsWith("/api/models/load")
                ? Response.json({ id: "tiny-q4" })
                : null,
        ),
      );
      mount(services, <ChatPage params={{}} onReady={() => {}} />);
      await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
      act(() => shell.emit("window://drag-drop", { paths: ["/models/tiny-Q4.gguf"], position: { x: 1, y: 1 } }));
      const chip = await screen.findByTestId("model-chip");
      expect(chip.textContent).toContain("tiny-Q4.gguf");
      expect(shell.argsOf("register_native_model_path")).toEqual([{ path: "/models/tiny-Q4.gguf" }]);
      const load = screen.getByRole("button", { name: "Load" });
      await waitFor(() => expect(load).toHaveProperty("disabled", false));
      await waitFor(() =>
        expect(shell.argsOf("consume_native_path_token")).toEqual([{ token: "tok-model", operation: "validate-model" }]),
      );
      if (checkLeased) {
        expect((await screen.findByTestId("model-check")).textContent).toBe("Needs about 4.2 GB of memory");
        expect(sent.find((s) => s.url.endsWith("/api/models/validate"))?.body).toEqual({ nativePathLease: "lease.validate-model" });
      } else {
        await act(settle);
        expect(screen.queryByTestId("model-check")).toBeNull();
        expect(sent.some((s) => s.url.endsWith("/api/models/validate"))).toBe(false);
      }

      fireEvent.click(load);
      await screen.findByRole("option", { name: "tiny-q4", selected: true });
      expect(shell.argsOf("consume_native_path_token").at(-1)).toEqual({ token: "tok-model", operation: "load-model" });
      expect(sent.find((s) => s.url.endsWith("/api/models/load"))?.body).toEqual({ nativePathLease: "lease.load-model" });
      expect(screen.queryByTestId("model-chip")).toBeNull();
    },
  );
});

describe("saving a recording", () => {
  it("a failed chunk cancels the save with its token and shows the shell's error", async () => {
    const shell = fakeShell({
      begin_native_file_save: "save-7",
      append_native_file_save_chunk: () => {
        throw "No space left on device";
      },
      cancel_native_file_save: null,
    });
    const services = inShell(shell, backend([]), "/audio");
    const { container } = mount(services, <AudioPage params={{}} onReady={() => {}} />);
    const input = container.querySelector<HTMLInputElement>('input[type="file"]')!;
    fireEvent.change(input, { target: { files: [new File([new Uint8Array(10)], "take one.webm", { type: "audio/webm" })] } });
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    await waitFor(() =>
      expect(services.toasts.getState()).toEqual([
        expect.objectContaining({ title: "Could not save take one.webm", body: "No space left on device" }),
      ]),
    );
    expect(shell.argsOf("begin_native_file_save")).toEqual([{ fileName: "take one.webm" }]);
    expect(shell.argsOf("cancel_native_file_save")).toEqual([{ token: "save-7" }]);
    expect(shell.calls).not.toContain("finish_native_file_save");
  });

  it("a cancelled save dialog is not an error", async () => {
    const shell = fakeShell({ begin_native_file_save: null });
    const services = inShell(shell, backend([]), "/audio");
    const { container } = mount(services, <AudioPage params={{}} onReady={() => {}} />);
    const input = container.querySelector<HTMLInputElement>('input[type="file"]')!;
    fireEvent.change(input, { target: { files: [new File(["x"], "a.webm")] } });
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    await waitFor(() => expect(shell.calls).toContain("begin_native_file_save"));
    await act(settle);
    expect(services.toasts.getState()).toEqual([]);
    expect(shell.calls).not.toContain("append_native_file_save_chunk");
  });
});

describe("a shared run-settings link", () => {
  const link = "zelvo://run?v=1&model=owner/name&ggufVariant=Q4_K_M&nParallel=4&kvCacheDtype=q8_0";

  function launchedWith(address: string, hub: (url: string) => Response) {
    const shell = fakeShell({
      "plugin:deep-link|get_current": [address],
      reveal_main_window: null,
      drain_native_intents: [],
    });
    const sent: Sent[] = [];
    const hubFetch = vi.fn(async (url: RequestInfo | URL) => hub(String(url)));
    vi.stubGlobal("fetch", hubFetch);
    const services = inShell(shell, backend(sent));
    mount(services, <ChatPage params={{}} onReady={() => {}} />);
    const stop = startDeepLinks(services);
    return { shell, sent, services, hubFetch, stop };
  }

  // Reading the launch's links, showing the window, and the page's own
  // start-up reads: nothing that loads or runs.
  const QUIET_CALLS = ["drain_native_intents", "plugin:deep-link|get_current", "plugin:window|scale_factor", "reveal_main_window"];

  it("opens a review that runs nothing until confirmed, then stores the settings and picks the model", async () => {
    const { shell, sent, services, stop } = launchedWith(link, () =>
      Response.json({ siblings: [{ rfilename: "name-Q4_K_M.gguf" }, { rfilename: "README.md" }] }),
    );
    const review = await screen.findByTestId("run-review");
    expect(review.textContent).toContain("Review before loading.");
    expect(review.textContent).toContain("Parallel slots");
    await waitFor(() => expect(screen.getByRole("button", { name: "Use these settings" })).toHaveProperty("disabled", false));
    await act(settle);
    // Waiting for the user: no settings stored, no model asked for, nothing sent.
    expect(loadModelConfigs(services.local)).toEqual({});
    expect(sent.map((s) => new URL(s.url).pathname)).toEqual(["/v1/models"]);
    expect([...new Set(shell.calls)].sort()).toEqual(QUIET_CALLS);

    fireEvent.click(screen.getByRole("button", { name: "Use these settings" }));
    expect(screen.queryByTestId("run-review")).toBeNull();
    expect(loadModelConfigs(services.local)).toEqual({ "owner/name": { nParallel: 4, kvCacheDtype: "q8_0" } });
    expect(screen.getByRole("option", { name: "owner/name", selected: true })).toBeTruthy();
    expect(sent.map((s) => new URL(s.url).pathname)).toEqual(["/v1/models"]);
    stop();
  });

  it.each([
    ["a model without GGUF files", () => Response.json({ siblings: [{ rfilename: "model.safetensors" }] }),
      "This model has no GGUF files. Shared run settings apply only to GGUF models."],
    ["a variant the model lacks", () => Response.json({ siblings: [{ rfilename: "name-Q8_0.gguf" }] }),
      "The shared GGUF variant is unavailable for this model. Ask the sender for an updated link."],
  ])("ends on %s without storing anything", async (_name, hub, message) => {
    const { services, stop } = launchedWith(link, hub);
    await waitFor(() =>
      expect(services.toasts.getState()).toEqual([
        expect.objectContaining({ title: "Could not open shared run settings", body: message }),
      ]),
    );
    expect(screen.queryByTestId("run-review")).toBeNull();
    expect(loadModelConfigs(services.local)).toEqual({});
    stop();
  });
});

// A drop lands on the zone whose element is under the pointer.
function dropOn(shell: FakeShell, zone: string, paths: string[]) {
  elementFromPoint.mockReturnValue(document.querySelector(`[data-zone="${zone}"]`) ?? document.querySelector(zone));
  act(() => shell.emit("window://drag-drop", { paths, position: { x: 5, y: 5 } }));
}

describe("drops on a project", () => {
  function projects(expiresInMs: number) {
    const shell = fakeShell({
      native_path_leases_usable: false,
      register_native_attachment_path: ({ path }: Record<string, unknown>) => ({
        id: "i",
        kind: "attachment",
        displayLabel: "notes.md",
        path: { token: `tok-${String(path)}`, displayLabel: "notes.md", expiresAtMs: Date.now() + expiresInMs },
      }),
      consume_native_path_token: { nativePathLease: "lease.attach", displayLabel: "notes.md", expiresAtMs: 1 },
    });
    const sent: Sent[] = [];
    const services = inShell(
      shell,
      backend(sent, (url) => (url.endsWith("/api/projects/sources") ? Response.json({ id: "source-1" }) : null)),
      "/projects",
    );
    saveProjects(services.local, [{ id: "p1", name: "Work", instructions: "" }]);
    mount(services, <ProjectsPage params={{}} onReady={() => {}} />);
    return { shell, sent, services };
  }

  it("registers dropped documents at once and sends each by an \"attach\" lease when added", async () => {
    const { shell, sent } = projects(600_000);
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    dropOn(shell, "project-sources", ["/home/u/notes.md", "/home/u/photo.png"]);
    await screen.findByRole("button", { name: "Add to project" });
    expect(shell.argsOf("register_native_attachment_path")).toEqual([{ path: "/home/u/notes.md" }]);
    expect(shell.calls).not.toContain("consume_native_path_token");
    fireEvent.click(screen.getByRole("button", { name: "Add to project" }));
    await screen.findByText("notes.md", { selector: ".chip" });
    expect(shell.argsOf("consume_native_path_token")).toEqual([{ token: "tok-/home/u/notes.md", operation: "attach" }]);
    expect(sent.find((x) => x.url.endsWith("/api/projects/sources"))?.body).toEqual({
      projectId: "p1",
      nativePathLease: "lease.attach",
      name: "notes.md",
    });
  });

  it("a drop whose token is within the margin of its expiry is refused: drop it again", async () => {
    const { shell, sent, services } = projects(20_000);
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    dropOn(shell, "project-sources", ["/home/u/notes.md"]);
    fireEvent.click(await screen.findByRole("button", { name: "Add to project" }));
    await waitFor(() =>
      expect(services.toasts.getState().map((t) => t.title)).toContain("The drop expired. Add it again from the project."),
    );
    expect(shell.calls).not.toContain("consume_native_path_token");
    expect(sent.some((x) => x.url.endsWith("/api/projects/sources"))).toBe(false);
  });
});

describe("the training page's dataset zone", () => {
  function train(sizeBytes: number) {
    const shell = fakeShell({
      register_native_dataset_path: ({ path }: Record<string, unknown>) => ({
        id: "d",
        kind: "dataset",
        displayLabel: String(path).split("/").pop(),
        path: { token: "tok-d", displayLabel: String(path).split("/").pop(), expiresAtMs: Date.now() + 600_000, sizeBytes },
      }),
      consume_native_path_token: { nativePathLease: "lease.d", displayLabel: "rows.parquet", expiresAtMs: 1 },
    });
    const services = inShell(
      shell,
      backend([], (url) => (url.endsWith("/api/datasets/upload-limit") ? Response.json({ maxBytes: 1_000_000 }) : null)),
      "/quarno",
    );
    mount(services, <TrainPage params={{}} onReady={() => {}} />);
    return { shell, services };
  }

  it.each([
    ["rows.csv", true],
    ["rows.JSON", true],
    ["rows.jsonl", true],
    ["rows.parquet", true],
    ["rows.txt", false],
    ["rows.arrow", false],
  ])("%s is a dataset it takes: %s", async (name, taken) => {
    const { shell, services } = train(10);
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    dropOn(shell, ".drop-zone", [`/data/${name}`]);
    await act(settle);
    expect(shell.argsOf("register_native_dataset_path")).toEqual(taken ? [{ path: `/data/${name}` }] : []);
    if (!taken)
      expect(services.toasts.getState()).toEqual([
        expect.objectContaining({ title: "That file type can't be dropped here", body: "Accepts .csv, .json, .jsonl, .parquet." }),
      ]);
  });

  it("a dataset over the backend's upload limit is too large, and no lease is asked for it", async () => {
    const { shell, services } = train(1_000_001);
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    dropOn(shell, ".drop-zone", ["/data/rows.parquet"]);
    await waitFor(() =>
      expect(services.toasts.getState()).toEqual([
        expect.objectContaining({ title: "rows.parquet is too large", body: "The server takes datasets of up to 1.0 MB." }),
      ]),
    );
    expect(screen.queryByRole("button", { name: "Import dataset" })).toBeNull();
    expect(shell.calls).not.toContain("consume_native_path_token");
  });
});

describe("the training page's dataset zone, before and after an import", () => {
  it("names what it takes and the backend's limit, and keeps a file whose import failed until one succeeds", async () => {
    let uploads = 0;
    const shell = fakeShell({
      register_native_dataset_path: {
        id: "d",
        kind: "dataset",
        displayLabel: "rows.csv",
        path: { token: "tok-d", displayLabel: "rows.csv", expiresAtMs: Date.now() + 600_000, sizeBytes: 10 },
      },
      consume_native_path_token: { nativePathLease: "lease.d", displayLabel: "rows.csv", expiresAtMs: 1 },
    });
    const services = inShell(
      shell,
      backend([], (url) =>
        url.endsWith("/api/datasets/upload-limit")
          ? Response.json({ maxBytes: 2_000_000 })
          : url.endsWith("/api/datasets/upload")
            ? ++uploads === 1
              ? new Response("", { status: 404, statusText: "Not Found" })
              : Response.json({ id: "ds-1" })
            : null,
      ),
      "/quarno",
    );
    mount(services, <TrainPage params={{}} onReady={() => {}} />);
    await screen.findByText("Drop a dataset file here: .csv, .json, .jsonl or .parquet, up to 2.0 MB.");
    await waitFor(() => expect(shell.listenerCount("window://drag-drop")).toBe(1));
    dropOn(shell, ".drop-zone", ["/data/rows.csv"]);

    fireEvent.click(await screen.findByRole("button", { name: "Import dataset" }));
    const alert = await screen.findByRole("alert");
    expect(alert.querySelector("p")?.textContent).toBe(
      "The server couldn't import rows.csv. This Zelvo server does not offer it. Update Zelvo, then retry.",
    );
    expect(alert.querySelector("details pre")?.textContent).toBe("404 Not Found");
    expect(services.toasts.getState()).toEqual([]);

    // Still there: the next try needs no new drop.
    fireEvent.click(screen.getByRole("button", { name: "Import dataset" }));
    await screen.findByText("Imported rows.csv.");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "Import dataset" })).toBeNull();
    expect(shell.argsOf("consume_native_path_token")).toEqual([
      { token: "tok-d", operation: "dataset-import" },
      { token: "tok-d", operation: "dataset-import" },
    ]);
  });

  it("without a limit from the backend names only the types", async () => {
    const services = inShell(fakeShell({}), backend([]), "/quarno");
    mount(services, <TrainPage params={{}} onReady={() => {}} />);
    await screen.findByText("Drop a dataset file here: .csv, .json, .jsonl or .parquet.");
  });
});

describe("the library's files", () => {
  it("are saved by the shell straight from the backend's short-lived address", async () => {
    const shell = fakeShell({ save_native_file_from_url: "/home/u/clip.mp4" });
    const sent: Sent[] = [];
    const services = inShell(
      shell,
      backend(sent, (url) =>
        url.endsWith("/api/library/files")
          ? Response.json({ files: [{ id: "f1", name: "clip.mp4", size: 2_500_000 }] })
          : url.endsWith("/api/library/downloads")
            ? Response.json({ url: "/api/library/download?ticket=t1" })
            : null,
      ),
      "/library",
    );
    services.api.setPort(8890);
    mount(services, <LibraryPage params={{}} onReady={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Save" }));
    await waitFor(() => expect(shell.calls).toContain("save_native_file_from_url"));
    expect(sent.find((x) => x.url.endsWith("/api/library/downloads"))?.body).toEqual({ id: "f1" });
    expect(shell.argsOf("save_native_file_from_url")).toEqual([
      { url: "http://127.0.0.1:8890/api/library/download?ticket=t1", fileName: "clip.mp4" },
    ]);
    // The notice names the folder, not the file twice.
    await waitFor(() => expect(services.toasts.getState()).toEqual([expect.objectContaining({ title: "Saved clip.mp4 to /home/u" })]));
    expect(services.toasts.getState()[0].body).toBeUndefined();
  });
});
