import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { FOLDER_SYNC_DESKTOP_ONLY } from "../native/folderPickers";
import { memoryRouter, RouterContext } from "../router";
import { createServices, ServicesContext, type Services } from "../services";
import { KEYS, memoryStore } from "../storage";
import { fakeShell, settle, type FakeShell } from "../testing";
import { ModelDownloadLocation, ModelFolders } from "./folders";
import ProjectsPage from "./ProjectsPage";
import { loadProjects, saveProjects } from "./projects";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

interface Sent {
  method: string;
  path: string;
  body: unknown;
}

// The backend's folder routes as the fake backend answers them.
function backend(sent: Sent[], state: { folders: string[]; location: string | null } = { folders: [], location: null }) {
  let links = 0;
  return vi.fn(async (url: RequestInfo | URL, init?: RequestInit) => {
    const path = new URL(String(url), "http://page.test").pathname;
    const method = init?.method ?? "GET";
    const body = typeof init?.body === "string" ? JSON.parse(init.body) : null;
    if (path !== "/api/health") sent.push({ method, path, body });
    if (path === "/api/health") return Response.json({ native_path_leases_supported: true });
    if (path === "/api/projects/folders" && method === "POST") {
      if (body.displayName === "Broken") return Response.json({ detail: "The folder could not be indexed." }, { status: 422 });
      return Response.json({ id: `folder-${++links}`, displayName: body.displayName });
    }
    if (path === "/api/models/folders") {
      if (method === "POST") state.folders.push(body.path);
      return Response.json({ folders: state.folders });
    }
    if (path === "/api/settings/model-download-location") {
      if (method === "PUT") state.location = body.path;
      return Response.json({ path: state.location });
    }
    return new Response("no such route", { status: 404 });
  }) as unknown as typeof fetch;
}

function services(shell: FakeShell | null, fetch: typeof globalThis.fetch): Services {
  return createServices({
    insideShell: shell !== null,
    shell,
    router: memoryRouter("/projects"),
    local: memoryStore({ [KEYS.accessToken]: "tok" }),
    session: memoryStore(),
    fetch,
  });
}

function mount(s: Services, page: ReactNode) {
  return render(
    <ServicesContext.Provider value={s}>
      <RouterContext.Provider value={s.router}>{page}</RouterContext.Provider>
    </ServicesContext.Provider>,
  );
}

function withProject(s: Services) {
  saveProjects(s.local, [{ id: "p1", name: "Thesis", instructions: "" }]);
}

function folderPicks(...replies: Array<{ displayName: string; expiresAtMs: number } | null>) {
  let n = 0;
  return () => {
    const reply = replies[n++];
    return reply && { token: `lease-${n}`, ...reply };
  };
}

describe("project folders", () => {
  it("link the picked working and linked folders by their leases and keep what the backend named", async () => {
    const sent: Sent[] = [];
    const later = Date.now() + 120_000;
    const shell = fakeShell({
      native_path_leases_usable: true,
      pick_native_document_folder: folderPicks(
        { displayName: "Notes", expiresAtMs: later },
        null,
        { displayName: "Drafts", expiresAtMs: later },
        { displayName: "Papers", expiresAtMs: later },
      ),
    });
    const s = services(shell, backend(sent));
    withProject(s);
    mount(s, <ProjectsPage params={{}} onReady={() => {}} />);
    const addLinked = await screen.findByRole("button", { name: "Add linked folder" });
    fireEvent.click(addLinked);
    await act(settle);
    fireEvent.click(addLinked); // cancelled
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Choose working folder" }));
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Choose working folder" }));
    await act(settle);
    expect(screen.getByRole("list", { name: "Folders to link" }).textContent).toBe(
      "Notes (linked folder)Papers (working folder)",
    );
    // The user goes on editing the project while the links are made.
    fireEvent.change(screen.getByRole("textbox", { name: "Instructions" }), { target: { value: "Cite sources." } });
    fireEvent.click(screen.getByRole("button", { name: "Link folders" }));
    await waitFor(() => expect(screen.queryByRole("list", { name: "Folders to link" })).toBeNull());
    expect(sent).toEqual([
      { method: "POST", path: "/api/projects/folders", body: { projectId: "p1", role: "linked", nativePathLease: "lease-1", displayName: "Notes" } },
      { method: "POST", path: "/api/projects/folders", body: { projectId: "p1", role: "working", nativePathLease: "lease-4", displayName: "Papers" } },
    ]);
    expect(loadProjects(s.local)).toEqual([
      {
        id: "p1",
        name: "Thesis",
        instructions: "Cite sources.",
        linkedFolders: [{ id: "folder-1", displayName: "Notes" }],
        workingFolder: { id: "folder-2", displayName: "Papers" },
      },
    ]);
    expect(screen.getByRole("list", { name: "Linked folders" }).textContent).toBe("Notes");
  });

  it("keep a pick the backend refused, with its reason, and link the others", async () => {
    const sent: Sent[] = [];
    const later = Date.now() + 120_000;
    const shell = fakeShell({
      native_path_leases_usable: true,
      pick_native_document_folder: folderPicks({ displayName: "Broken", expiresAtMs: later }, { displayName: "Good", expiresAtMs: later }),
    });
    const s = services(shell, backend(sent));
    withProject(s);
    mount(s, <ProjectsPage params={{}} onReady={() => {}} />);
    const add = await screen.findByRole("button", { name: "Add linked folder" });
    fireEvent.click(add);
    await act(settle);
    fireEvent.click(add);
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Link folders" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The folder could not be indexed."));
    expect(screen.getByRole("list", { name: "Folders to link" }).textContent).toBe("Broken (linked folder)");
    expect(loadProjects(s.local)[0].linkedFolders).toEqual([{ id: "folder-1", displayName: "Good" }]);
  });

  it("drop picks 30 seconds before their lease ends and say so", async () => {
    const sent: Sent[] = [];
    const shell = fakeShell({
      native_path_leases_usable: true,
      // One lease ends within the margin already; one reaches it shortly.
      pick_native_document_folder: folderPicks(
        { displayName: "Soon", expiresAtMs: Date.now() + 30_300 },
        { displayName: "Later", expiresAtMs: Date.now() + 30_400 },
      ),
    });
    const s = services(shell, backend(sent));
    withProject(s);
    mount(s, <ProjectsPage params={{}} onReady={() => {}} />);
    const add = await screen.findByRole("button", { name: "Add linked folder" });
    fireEvent.click(add);
    await act(settle);
    fireEvent.click(add);
    await act(settle);
    await waitFor(() => expect(screen.queryByRole("list", { name: "Folders to link" })).toBeNull(), { timeout: 10_000 });
    const told = s.toasts.getState().map((t) => [t.title, t.body]);
    expect(told.length).toBeGreaterThan(0);
    expect(told.every(([, body]) => body === "Add them again to link them.")).toBe(true);
    expect(told.map(([title]) => title).join()).toMatch(/^(A picked folder expired,A picked folder expired|2 picked folders expired)$/);
    expect(sent).toEqual([]);
  });

  it("shows the shell's refusal of a folder and outside the desktop app only why there is none", async () => {
    const refusing = fakeShell({
      native_path_leases_usable: true,
      pick_native_document_folder: () => Promise.reject("Sensitive system or application folders cannot be linked as document sources."),
    });
    const inside = services(refusing, backend([]));
    withProject(inside);
    mount(inside, <ProjectsPage params={{}} onReady={() => {}} />);
    fireEvent.click(await screen.findByRole("button", { name: "Add linked folder" }));
    await waitFor(() =>
      expect(screen.getByRole("alert").textContent).toBe("Sensitive system or application folders cannot be linked as document sources."),
    );
    cleanup();

    const outside = services(null, backend([]));
    withProject(outside);
    mount(outside, <ProjectsPage params={{}} onReady={() => {}} />);
    expect(screen.getByText(FOLDER_SYNC_DESKTOP_ONLY)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Add linked folder" })).toBeNull();
  });

  it("are not offered while the backend does not take path leases", async () => {
    const shell = fakeShell({ native_path_leases_usable: false, pick_native_document_folder: null });
    const s = services(shell, backend([]));
    withProject(s);
    mount(s, <ProjectsPage params={{}} onReady={() => {}} />);
    await act(settle);
    expect(screen.queryByRole("button", { name: "Add linked folder" })).toBeNull();
  });
});

describe("deleting a project", () => {
  it("asks first, with the keyboard on Cancel, and only the confirmation deletes it", async () => {
    const s = services(null, backend([]));
    withProject(s);
    mount(s, <ProjectsPage params={{}} onReady={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    const dialog = screen.getByRole("dialog", { name: "Delete Thesis?" });
    expect(document.activeElement?.textContent).toBe("Cancel");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(loadProjects(s.local)).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(dialog.isConnected).toBe(false);
    const again = screen.getByRole("dialog", { name: "Delete Thesis?" });
    fireEvent.click(again.querySelector("button.danger")!);
    expect(loadProjects(s.local)).toEqual([]);
    expect(screen.getByText("No projects yet.")).toBeTruthy();
  });
});

describe("model folders", () => {
  it("adds the folder chosen in the shell's dialog", async () => {
    const sent: Sent[] = [];
    const shell = fakeShell({ pick_native_model_folder: "/data/gguf" });
    const s = services(shell, backend(sent, { folders: ["/srv/models"], location: null }));
    mount(s, <ModelFolders />);
    await screen.findByText("/srv/models");
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    await screen.findByText("/data/gguf");
    expect(sent.filter((r) => r.method === "POST")).toEqual([{ method: "POST", path: "/api/models/folders", body: { path: "/data/gguf" } }]);
  });

  it.each([
    ["when the dialog fails", () => fakeShell({ pick_native_model_folder: () => Promise.reject("Dialog closed") })],
    ["outside the desktop app", () => null],
  ])("offers a field for the path %s", async (_when, makeShell) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const sent: Sent[] = [];
    const s = services(makeShell(), backend(sent));
    mount(s, <ModelFolders />);
    if (s.shell) fireEvent.click(await screen.findByRole("button", { name: "Add folder" }));
    fireEvent.change(await screen.findByRole("textbox", { name: "Folder path" }), { target: { value: " /mnt/models " } });
    fireEvent.click(screen.getByRole("button", { name: "Add folder" }));
    await screen.findByText("/mnt/models");
    expect(sent.filter((r) => r.method === "POST")).toEqual([{ method: "POST", path: "/api/models/folders", body: { path: "/mnt/models" } }]);
  });

  it("a cancelled dialog adds nothing and keeps the button", async () => {
    const sent: Sent[] = [];
    const s = services(fakeShell({ pick_native_model_folder: null }), backend(sent));
    mount(s, <ModelFolders />);
    fireEvent.click(await screen.findByRole("button", { name: "Add folder" }));
    await act(settle);
    expect(sent.filter((r) => r.method === "POST")).toEqual([]);
    expect(screen.queryByRole("textbox", { name: "Folder path" })).toBeNull();
  });
});

describe("model download location", () => {
  it.each([
    ["a chosen folder is set", "/data/hub", "/data/hub", [{ method: "PUT", path: "/api/settings/model-download-location", body: { path: "/data/hub" } }]],
    ["a cancelled dialog changes nothing", null, "/srv/hub", []],
  ])("%s", async (_what, chosen, shown, puts) => {
    const sent: Sent[] = [];
    const s = services(fakeShell({ pick_hugging_face_cache_dir: chosen }), backend(sent, { folders: [], location: "/srv/hub" }));
    mount(s, <ModelDownloadLocation />);
    await screen.findByText("/srv/hub");
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await act(settle);
    expect(screen.getByText(shown)).toBeTruthy();
    expect(sent.filter((r) => r.method !== "GET")).toEqual(puts);
  });

  it("shows the shell's refusal, and outside the desktop app only the location", async () => {
    const refusing = fakeShell({ pick_hugging_face_cache_dir: () => Promise.reject("The selected location is not a folder.") });
    mount(services(refusing, backend([])), <ModelDownloadLocation />);
    fireEvent.click(await screen.findByRole("button", { name: "Change" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("The selected location is not a folder."));
    cleanup();
    mount(services(null, backend([])), <ModelDownloadLocation />);
    await screen.findByText("The server's default folder");
    expect(screen.queryByRole("button", { name: "Change" })).toBeNull();
  });
});
