import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { loadThreads, saveThreads, type ChatThread } from "../chatStore";
import { encodeNativeFilename } from "../native/files";
import { memoryRouter, RouterContext } from "../router";
import { createServices, ServicesContext } from "../services";
import { KEYS, memoryStore } from "../storage";
import { fakeShell, settle, type Reply } from "../testing";
import { deferred } from "../timing";
import { ToastList } from "../ui/ToastList";
import SettingsDialog from "./SettingsDialog";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function settings(replies: Record<string, Reply>, tab = "General", fetch?: typeof globalThis.fetch) {
  const shell = fakeShell({
    get_launch_at_login: false,
    get_close_to_tray: true,
    get_tray_icon_visible: true,
    ...replies,
  });
  const services = createServices({
    insideShell: true,
    shell,
    router: memoryRouter("/chat"),
    local: memoryStore({ [KEYS.accessToken]: "tok" }),
    session: memoryStore(),
    fetch,
  });
  const onClose = vi.fn();
  render(
    <ServicesContext.Provider value={services}>
      <RouterContext.Provider value={services.router}>
        <SettingsDialog onClose={onClose} initialTab={tab} />
        <ToastList />
      </RouterContext.Provider>
    </ServicesContext.Provider>,
  );
  return { shell, services, onClose };
}

const POLICY = { mode: "in_app", releasePageBaseUrl: "https://rel.test/", releaseTagPrefix: "v" };

describe("checking for updates", () => {
  it("shows that it checks, and a failed check says so with the shell's words in a fold, never 'up to date'", async () => {
    const answer = deferred<unknown>();
    const raw =
      "Could not check for desktop updates: error sending request for url (https://up.test/latest.json): Could not resolve host: up.test";
    const { shell } = settings({ desktop_update_policy: POLICY, check_desktop_update: () => answer.promise });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await act(settle);
    expect(screen.getByRole("button", { name: "Checking…" })).toHaveProperty("disabled", true);
    expect(screen.getByTestId("update-outcome").textContent).toContain("Checking for updates…");

    await act(async () => answer.reject(raw));
    const updates = document.querySelector('[data-row="updates"]') as HTMLElement;
    expect(within(updates).getByRole("alert").querySelector("p")?.textContent).toBe(
      "Couldn't check for updates. Check your connection and try again.",
    );
    expect(updates.querySelector("details pre")?.textContent).toBe(raw);
    expect(updates.textContent).not.toContain("up to date");

    // The next check gets through: the failure goes, and it says what came of it.
    shell.reply("check_desktop_update", null);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await act(settle);
    expect(screen.getByTestId("update-outcome").textContent).toBe("Zelvo is up to date.");
    expect(within(updates).queryByRole("alert")).toBeNull();
  });
});

describe("repair from the settings", () => {
  it("asks first; only the confirmation stops the server and runs the installer", async () => {
    const { shell, onClose } = settings({ start_managed_repair: () => new Promise(() => {}), set_tray_server_status: null }, "System");
    fireEvent.click(screen.getByRole("button", { name: "Repair the Zelvo install" }));
    const confirm = screen.getByRole("dialog", { name: "Repair the Zelvo install?" });
    expect(confirm.textContent).toContain("Repair stops the server and any running chats. It can take several minutes.");
    // A stray Enter must not start it.
    expect(document.activeElement).toBe(within(confirm).getByRole("button", { name: "Cancel" }));
    expect(shell.calls).not.toContain("start_managed_repair");
    fireEvent.click(within(confirm).getByRole("button", { name: "Cancel" }));
    expect(shell.calls).not.toContain("start_managed_repair");
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.click(screen.getByRole("button", { name: "Repair the Zelvo install" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Repair the Zelvo install?" })).getByRole("button", { name: "Repair" }));
    await act(settle);
    expect(shell.argsOf("start_managed_repair")).toEqual([{ forceInstaller: true }]);
    expect(onClose).toHaveBeenCalled();
  });

  it("Escape closes the confirmation and leaves the settings open", () => {
    const { onClose } = settings({}, "System");
    fireEvent.click(screen.getByRole("button", { name: "Repair the Zelvo install" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog", { name: "Repair the Zelvo install?" })).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
  });
});

const thread = (id: string, archived: boolean): ChatThread => ({
  id,
  title: `chat ${id}`,
  model: "m",
  compareModel: null,
  projectId: null,
  messages: [{ role: "user", content: id }],
  updatedAt: 1,
  archived,
});

describe("the Data section", () => {
  it("exports the chats and the archived ones apart, and confirms where each went", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(Date.UTC(2026, 11, 16, 12)));
    const bodies: string[] = [];
    const { shell, services } = settings(
      {
        save_native_file: (_a: unknown, call: { body: Uint8Array | null; headers: Record<string, string> }) => {
          bodies.push(new TextDecoder().decode(call.body!));
          return `/home/u/${call.headers["x-zelvo-default-name"]}`;
        },
      },
      "Data",
    );
    saveThreads(services.local, [thread("a", false), thread("b", true), thread("c", true)]);
    cleanup();
    render(
      <ServicesContext.Provider value={services}>
        <SettingsDialog onClose={() => undefined} initialTab="Data" />
        <ToastList />
      </ServicesContext.Provider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Export archived chats" }));
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Export chats" }));
    await act(settle);
    vi.useRealTimers();
    expect(shell.invocations.map((i) => i.headers["x-zelvo-default-name"])).toEqual([
      encodeNativeFilename("zelvo-archived-chats-2026-12-16.json"),
      encodeNativeFilename("zelvo-chats-2026-12-16.json"),
    ]);
    expect(bodies.map((b) => (JSON.parse(b) as ChatThread[]).map((th) => th.id))).toEqual([["b", "c"], ["a"]]);
    const toasts = [...document.querySelectorAll(".toast strong")].map((e) => e.textContent);
    expect(toasts).toEqual(["Exported 2 archived chats", "Exported 1 chat"]);

    // Restoring brings a chat back to the chat's list.
    fireEvent.click(screen.getAllByRole("button", { name: "Restore" })[0]);
    expect(loadThreads(services.local).filter((th) => !th.archived).map((th) => th.id)).toEqual(["a", "b"]);
  });
});

describe("the Agents section", () => {
  it("exports a skill as a zip named after it, from the backend's archive", async () => {
    const zip = new Uint8Array([0x50, 0x4b, 0x03, 0x04, 1, 2]);
    const fetch = vi.fn(async (url: RequestInfo | URL) => {
      if (String(url).endsWith("/api/skills")) return Response.json({ skills: [{ id: "s1", name: "Summaries" }] });
      if (String(url).endsWith("/api/skills/export?id=s1")) return new Response(zip, { headers: { "Content-Type": "application/zip" } });
      return new Response("no", { status: 404 });
    }) as unknown as typeof globalThis.fetch;
    let saved: { body: Uint8Array | null; headers: Record<string, string> } | null = null;
    settings(
      {
        save_native_file: (_a: unknown, call: { body: Uint8Array | null; headers: Record<string, string> }) => {
          saved = call;
          return "/home/u/Summaries.zip";
        },
      },
      "Agents",
      fetch,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Export" }));
    await waitFor(() => expect(saved).not.toBeNull());
    expect(saved!.headers["x-zelvo-default-name"]).toBe(encodeNativeFilename("Summaries.zip"));
    expect(saved!.body).toEqual(zip);
  });
});

describe("a failed save", () => {
  it("says what failed in plain words, with the backend's own text in the notice's fold", async () => {
    const fetch = vi.fn(async (url: RequestInfo | URL) =>
      String(url).endsWith("/api/skills")
        ? Response.json({ skills: [{ id: "s1", name: "Summaries" }] })
        : Response.json({ detail: "zip writer crashed" }, { status: 500 }),
    ) as unknown as typeof globalThis.fetch;
    const { shell } = settings({ save_native_file: "/never" }, "Agents", fetch);
    fireEvent.click(await screen.findByRole("button", { name: "Export" }));
    const toast = await waitFor(() => {
      const found = document.querySelector(".toast");
      expect(found).not.toBeNull();
      return found!;
    });
    expect(toast.querySelector("strong")?.textContent).toBe("Could not export Summaries");
    expect(toast.querySelector("p")?.textContent).toBe("The server couldn't export Summaries. Try again in a moment.");
    expect(toast.querySelector("details pre")?.textContent).toBe("500: zip writer crashed");
    expect(shell.calls).not.toContain("save_native_file");
  });
});

describe("the Browser section", () => {
  it("chooses the download folder, showing the folder files go to", async () => {
    const { shell } = settings(
      {
        browser_download_folder: { path: "/home/u", custom: false },
        browser_download_folder_pick: { path: "/data/in", custom: true },
      },
      "Browser",
    );
    const where = await screen.findByTestId("download-folder");
    await waitFor(() => expect(where.textContent).toBe("/home/u"));
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    await waitFor(() => expect(where.textContent).toBe("/data/in"));
    expect(shell.calls).toContain("browser_download_folder_pick");
  });
});
