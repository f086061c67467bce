// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { fakeShell } from "../testing";
import { bytesToBase64 } from "./files";
import {
  TOKEN_MARGIN_MS,
  classifyDrop,
  clipboardFilesFrom,
  pasteNeedsShell,
  readNativeClipboard,
  registerAttachments,
  tokenExpired,
} from "./intake";

describe("drop classifier", () => {
  const audio = (n: number) => Array.from({ length: n }, (_, i) => `/m/a${i}.MP3`);
  it.each([
    ["nothing", [], "none"],
    ["one model", ["/m/Model-Q4_K_M.GGUF"], "model"],
    ["a model and a PDF", ["/m/a.gguf", "/d/b.pdf"], "unsupported"],
    ["two models", ["/m/a.gguf", "/m/b.gguf"], "unsupported"],
    ["an image and a PDF", ["/p/a.heic", "/d/b.pdf"], "mixed"],
    ["two documents", ["/d/a.pdf", "/src/b.py"], "document"],
    ["eight audio files", audio(8), "audio"],
    ["nine audio files", audio(9), "unsupported"],
    ["one video", ["/v/a.mkv"], "video"],
    ["two videos", ["/v/a.mkv", "/v/b.mp4"], "unsupported"],
    ["an unknown type among images", ["/p/a.png", "/x/b.exe"], "unsupported"],
    ["a folder", ["/home/u/photos"], "unsupported"],
  ])("%s", (_name, paths, kind) => {
    expect(classifyDrop(paths).kind).toBe(kind);
  });
});

describe("registering dropped attachments", () => {
  it("registers all in parallel and reports the first failure", async () => {
    const shell = fakeShell({
      register_native_attachment_path: ({ path }: Record<string, unknown>) => {
        if (String(path).endsWith(".png")) throw "Not a regular file";
        return { id: "i", kind: "attachment", displayLabel: path, path: { token: `t-${path}` } };
      },
    });
    const result = await registerAttachments(shell, ["/d/a.pdf", "/p/b.png", "/p/c.png"]);
    expect(result.intents.map((i) => i.path.token)).toEqual(["t-/d/a.pdf"]);
    expect(result.failed).toBe(2);
    expect(result.failureText).toBe("Not a regular file");
    expect(shell.argsOf("register_native_attachment_path")).toHaveLength(3);
  });
});

describe("token margin", () => {
  it.each([
    ["20 seconds away", 20_000, true],
    ["exactly the margin away", TOKEN_MARGIN_MS, true],
    ["one millisecond more", TOKEN_MARGIN_MS + 1, false],
    ["long past", -5_000, true],
  ])("%s", (_name, inMs, expired) => {
    const now = 1_700_000_000_000;
    expect(tokenExpired(now + inMs, now)).toBe(expired);
  });
});

describe("clipboard files", () => {
  const entry = (name: string, mimeType: string, size: number) => ({
    name,
    mimeType,
    base64: bytesToBase64(new Uint8Array(size)),
  });

  it("turns entries into files, skipping empty ones and typing unknown media", () => {
    const files = clipboardFilesFrom([entry("a.txt", "", 3), { name: "e", mimeType: "", base64: "" }]);
    expect(files.map((f) => [f.name, f.type, f.size])).toEqual([["a.txt", "application/octet-stream", 3]]);
  });

  it.each([
    ["nine files", Array.from({ length: 9 }, (_, i) => entry(`f${i}`, "text/plain", 1))],
    ["an empty name", [entry("", "text/plain", 1)]],
    ["a name with a slash", [entry("a/b", "text/plain", 1)]],
    ["a name with NUL", [entry("a\0b", "text/plain", 1)]],
    ["a name of 256 characters", [entry("n".repeat(256), "text/plain", 1)]],
    ["an image over 20 MiB", [entry("a.png", "image/png", 20_971_521)]],
    ["audio over 25 MiB", [entry("a.wav", "audio/wav", 26_214_401)]],
    ["a Base64 text longer than its cap allows", [{ name: "a", mimeType: "text/plain", base64: "A".repeat(27_962_032) }]],
    [
      "files together over 72 MiB",
      [entry("v.mp4", "video/mp4", 60_000_000), entry("a.wav", "audio/wav", 20_000_000)],
    ],
  ])("%s: nothing is pasted", (_name, entries) => {
    expect(clipboardFilesFrom(entries)).toEqual([]);
  });

  it("keeps a file at its cap", () => {
    expect(clipboardFilesFrom([entry("a.wav", "audio/wav", 26_214_400)])).toHaveLength(1);
  });

  it("nine files on the clipboard fall through to the image read", async () => {
    const shell = fakeShell({
      read_native_clipboard_files: Array.from({ length: 9 }, (_, i) => entry(`f${i}`, "text/plain", 1)),
      read_native_clipboard_png: new Uint8Array([0x89, 0x50, 0x4e, 0x47]),
    });
    const files = await readNativeClipboard(shell);
    expect(shell.calls).toEqual(["read_native_clipboard_files", "read_native_clipboard_png"]);
    expect(files.map((f) => [f.name, f.type, f.size])).toEqual([["pasted-image.png", "image/png", 4]]);
  });

  it.each([
    ["no image", new Uint8Array(0)],
    ["an image over 20 MiB", new Uint8Array(20_971_521)],
  ])("%s gives nothing", async (_name, png) => {
    const shell = fakeShell({ read_native_clipboard_files: [], read_native_clipboard_png: png });
    await expect(readNativeClipboard(shell)).resolves.toEqual([]);
  });

  it("a failed read gives nothing", async () => {
    const shell = fakeShell({
      read_native_clipboard_files: () => {
        throw "clipboard busy";
      },
    });
    await expect(readNativeClipboard(shell)).resolves.toEqual([]);
  });

  it.each([
    ["no clipboard data", null, true, false],
    ["an image type", { "image/png": "" }, true, true],
    ["a file URI list", { "text/uri-list": "# c\nfile:///home/u/a.pdf" }, true, true],
    ["copied-files from a file manager", { "x-special/gnome-copied-files": "copy" }, true, true],
    ["plain text", { "text/plain": "hello" }, false, false],
    ["an http URI list", { "text/uri-list": "https://example.com" }, false, false],
    ["neither text nor URIs", { "text/html": "<b>x</b>" }, true, false],
  ])("%s", (_name, data, native, preventDefault) => {
    const clip = data && { types: Object.keys(data), getData: (t: string) => (data as Record<string, string>)[t] ?? "" };
    expect(pasteNeedsShell(clip)).toEqual({ native, preventDefault });
  });
});
