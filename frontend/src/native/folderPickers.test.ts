import { afterEach, describe, expect, it, vi } from "vitest";

import { fakeShell } from "../testing";
import {
  expiredPicksToast,
  FOLDER_SYNC_DESKTOP_ONLY,
  PendingFolders,
  pickDocumentFolder,
  pickModelDownloadLocation,
  pickModelFolder,
  type PickedFolder,
} from "./folderPickers";

afterEach(() => vi.restoreAllMocks());

const selection = { token: "eyJvcCI6Imxpbmsi.c2ln", displayName: "Docs", expiresAtMs: 1_000_000 };

describe("document folder picks", () => {
  it("fail outside the desktop app with the reason", async () => {
    await expect(pickDocumentFolder(null)).rejects.toThrow(FOLDER_SYNC_DESKTOP_ONLY);
  });

  it.each([
    ["a selection", selection, selection],
    ["a cancelled dialog", null, null],
  ])("answer %s as the shell gave it", async (_what, reply, expected) => {
    const shell = fakeShell({ pick_native_document_folder: reply });
    expect(await pickDocumentFolder(shell)).toEqual(expected);
    expect(shell.argsOf("pick_native_document_folder")).toEqual([undefined]);
  });

  it.each([
    ["the shell's refusal", () => Promise.reject("The entire home folder cannot be linked as a document source."), "The entire home folder cannot be linked as a document source."],
    ["an answer without a lease", { displayName: "Docs", expiresAtMs: 1 }, "The desktop app gave an unreadable folder choice."],
  ])("fail with %s", async (_what, reply, message) => {
    const shell = fakeShell({ pick_native_document_folder: reply });
    await expect(pickDocumentFolder(shell)).rejects.toSatisfy((e: unknown) => (e instanceof Error ? e.message : e) === message);
  });

  it("keeps one working folder and any linked folders, and drops those about to expire", () => {
    const pending = new PendingFolders();
    const pick = (role: PickedFolder["role"], name: string, expiresAtMs: number): PickedFolder => ({
      role,
      selection: { token: `lease-${name}`, displayName: name, expiresAtMs },
    });
    pending.add(pick("working", "first", 200_000));
    pending.add(pick("linked", "a", 100_000));
    pending.add(pick("linked", "b", 300_000));
    pending.add(pick("working", "second", 400_000));
    expect(pending.picks().map((p) => p.selection.displayName)).toEqual(["a", "b", "second"]);
    expect(pending.nextExpiry()).toBe(70_000);
    expect(pending.dropExpired(70_000)).toBe(1);
    expect(pending.picks().map((p) => p.selection.displayName)).toEqual(["b", "second"]);
    expect(pending.dropExpired(370_000)).toBe(2);
    expect(pending.nextExpiry()).toBeNull();
  });

  it.each([
    [1, "A picked folder expired"],
    [3, "3 picked folders expired"],
  ])("%i expired picks are told as %j", (count, title) => {
    expect(expiredPicksToast(count)).toEqual({ title, body: "Add them again to link them." });
  });
});

describe("model folder and download location picks", () => {
  it.each([
    ["outside the shell", null, { kind: "unavailable" }],
    ["a chosen folder", "/data/models", { kind: "picked", path: "/data/models" }],
    ["a cancelled dialog", null as unknown, { kind: "cancelled" }],
    ["a failed dialog", () => Promise.reject("Dialog closed"), { kind: "unavailable" }],
  ])("a model folder pick with %s", async (what, reply, expected) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const shell = what === "outside the shell" ? null : fakeShell({ pick_native_model_folder: reply });
    expect(await pickModelFolder(shell)).toEqual(expected);
  });

  it("a download location is the chosen folder, or nothing when cancelled or outside the shell", async () => {
    expect(await pickModelDownloadLocation(fakeShell({ pick_hugging_face_cache_dir: "/data/hub" }))).toBe("/data/hub");
    expect(await pickModelDownloadLocation(fakeShell({ pick_hugging_face_cache_dir: null }))).toBeNull();
    expect(await pickModelDownloadLocation(null)).toBeNull();
    await expect(
      pickModelDownloadLocation(fakeShell({ pick_hugging_face_cache_dir: () => Promise.reject("The selected location is not a folder.") })),
    ).rejects.toBe("The selected location is not a folder.");
  });
});
