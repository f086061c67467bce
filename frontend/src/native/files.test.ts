import { describe, expect, it, vi } from "vitest";

import { fakeShell, type Invocation } from "../testing";
import {
  CHUNK_SIZE,
  DownloadCancelledError,
  NativeFiles,
  decodeDataUrl,
  encodeNativeFilename,
  isDownloadCancelled,
} from "./files";

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);

describe("chunked save", () => {
  function saving(extra: Record<string, unknown> = {}) {
    const shell = fakeShell({
      begin_native_file_save: "tok-1",
      append_native_file_save_chunk: null,
      finish_native_file_save: "/home/u/Downloads/a.wav",
      cancel_native_file_save: null,
      ...extra,
    });
    return { shell, files: new NativeFiles(shell) };
  }

  it.each([
    ["an empty blob", 0, []],
    ["exactly one chunk", CHUNK_SIZE, [CHUNK_SIZE]],
    ["one byte over a chunk", CHUNK_SIZE + 1, [CHUNK_SIZE, 1]],
  ])("%s", async (_name, size, chunks) => {
    const { shell, files } = saving();
    const path = await files.downloadBlobStreaming(new Blob([new Uint8Array(size)]), "a.wav");
    expect(path).toBe("/home/u/Downloads/a.wav");
    expect(shell.calls).toEqual([
      "begin_native_file_save",
      ...chunks.map(() => "append_native_file_save_chunk"),
      "finish_native_file_save",
    ]);
    const appends = shell.invocations.filter((i) => i.command === "append_native_file_save_chunk");
    expect(appends.map((a) => a.body?.length)).toEqual(chunks);
    expect(appends.every((a) => a.headers["x-zelvo-save-token"] === "tok-1")).toBe(true);
    expect(shell.argsOf("begin_native_file_save")).toEqual([{ fileName: "a.wav" }]);
    expect(shell.argsOf("finish_native_file_save")).toEqual([{ token: "tok-1" }]);
  });

  it("cancels with the same token when the third append fails and raises the append's error", async () => {
    let n = 0;
    const { shell, files } = saving({
      append_native_file_save_chunk: () => {
        if (++n === 3) throw "No space left on device";
        return null;
      },
      cancel_native_file_save: () => {
        throw "cancel failed too";
      },
    });
    const blob = new Blob([new Uint8Array(CHUNK_SIZE * 3 + 5)]);
    await expect(files.downloadBlobStreaming(blob, "big.bin")).rejects.toBe("No space left on device");
    expect(shell.calls).toEqual([
      "begin_native_file_save",
      "append_native_file_save_chunk",
      "append_native_file_save_chunk",
      "append_native_file_save_chunk",
      "cancel_native_file_save",
    ]);
    expect(shell.argsOf("cancel_native_file_save")).toEqual([{ token: "tok-1" }]);
  });

  it("a failed finish is cancelled as well", async () => {
    const { shell, files } = saving({
      finish_native_file_save: () => {
        throw "rename failed";
      },
    });
    await expect(files.downloadBlobStreaming(new Blob(["x"]), "x.txt")).rejects.toBe("rename failed");
    expect(shell.calls.at(-1)).toBe("cancel_native_file_save");
  });

  it("a cancelled dialog raises DownloadCancelledError and sends nothing more", async () => {
    const { shell, files } = saving({ begin_native_file_save: null });
    const error = await files.downloadBlobStreaming(new Blob(["x"]), "x.txt").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(DownloadCancelledError);
    expect((error as Error).message).toBe("Save cancelled.");
    expect((error as Error).name).toBe("DownloadCancelledError");
    expect(isDownloadCancelled(error)).toBe(true);
    expect(isDownloadCancelled(new Error("Save cancelled."))).toBe(false);
    expect(shell.calls).toEqual(["begin_native_file_save"]);
  });
});

describe("one-shot save", () => {
  it("sends the content as the body and the name as Base64 of its UTF-8 bytes", async () => {
    let seen: Invocation | undefined;
    const shell = fakeShell({
      save_native_file: (_a: unknown, inv: Invocation) => {
        seen = inv;
        return "/d/Überblick – 資料.md";
      },
    });
    const files = new NativeFiles(shell);
    await expect(files.downloadFile("# héllo", "Überblick – 資料.md", "text/markdown")).resolves.toBe(
      "/d/Überblick – 資料.md",
    );
    expect(text(seen!.body!)).toBe("# héllo");
    const header = seen!.headers["x-zelvo-default-name"];
    expect(header).toBe(encodeNativeFilename("Überblick – 資料.md"));
    // The UTF-8 bytes, not UTF-16 units: decoding gives the name back.
    const raw = Uint8Array.from(atob(header), (c) => c.charCodeAt(0));
    expect(new TextDecoder().decode(raw)).toBe("Überblick – 資料.md");
    expect(header).toBe("w5xiZXJibGljayDigJMg6LOH5paZLm1k");
  });

  it("a null reply is a cancelled save", async () => {
    const files = new NativeFiles(fakeShell({ save_native_file: null }));
    await expect(files.downloadFile(new Uint8Array([1]), "a.bin")).rejects.toBeInstanceOf(DownloadCancelledError);
  });

  it("outside the shell the browser downloads a blob and the object URL is revoked later", async () => {
    vi.useFakeTimers();
    try {
      const created = vi.fn(() => "blob:x");
      const revoked = vi.fn();
      Object.assign(URL, { createObjectURL: created, revokeObjectURL: revoked });
      const clicked: HTMLAnchorElement[] = [];
      const click = vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
        clicked.push(this);
      });
      await expect(new NativeFiles(null).downloadFile("{}", "chats.json", "application/json")).resolves.toBeUndefined();
      expect(clicked).toHaveLength(1);
      expect(clicked[0].download).toBe("chats.json");
      expect(clicked[0].isConnected).toBe(false);
      expect(revoked).not.toHaveBeenCalled();
      vi.runAllTimers();
      expect(revoked).toHaveBeenCalledWith("blob:x");
      click.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("saving an address", () => {
  it("decodes a data: address in the page and saves it with its media type", async () => {
    const shell = fakeShell({ save_native_file: "/d/p.txt" });
    await new NativeFiles(shell).downloadUrl("data:text/plain,hi%20there", "p.txt");
    expect(text(shell.invocations[0].body!)).toBe("hi there");
  });

  it("fetches other addresses in the shell and reports a failed status", async () => {
    const fetcher = vi.fn(async () => new Response("gone", { status: 404 }));
    const shell = fakeShell({ save_native_file: "/d/x" });
    const files = new NativeFiles(shell, { fetch: fetcher as unknown as typeof fetch });
    await expect(files.downloadUrl("http://127.0.0.1:8888/f", "f")).rejects.toThrow("Download failed with status 404.");
    expect(shell.calls).toEqual([]);
  });

  it("backend files are streamed by the shell itself", async () => {
    const shell = fakeShell({ save_native_file_from_url: null });
    const files = new NativeFiles(shell);
    await expect(files.downloadUrlStreaming("http://127.0.0.1:8888/lib/a", "a")).rejects.toBeInstanceOf(
      DownloadCancelledError,
    );
    expect(shell.argsOf("save_native_file_from_url")).toEqual([{ url: "http://127.0.0.1:8888/lib/a", fileName: "a" }]);
  });
});

describe("data: addresses", () => {
  it.each([
    ["plain text with escapes", "data:,A%20b%C3%A9", "text/plain;charset=US-ASCII", "A bé"],
    ["Base64 with escapes first", "data:image/png;base64,aGV%73bG8=", "image/png", "hello"],
    ["Base64 marker with spaces, any case", "data:text/csv; BASE64 ,YQ==", "text/csv", "a"],
    ["a type without a slash", "data:weird;charset=x,z", "text/plain;charset=US-ASCII", "z"],
    ["fragment dropped", "data:text/plain,ab#cd", "text/plain", "ab"],
    ["surrounding blanks and inner line breaks", "  \n da\nta:text/plain,a\tb\r\n ", "text/plain", "ab"],
    ["raw text as UTF-8", "data:text/plain,ü", "text/plain", "ü"],
  ])("%s", (_name, address, mimeType, body) => {
    const decoded = decodeDataUrl(address);
    expect(decoded.mimeType).toBe(mimeType);
    expect(text(decoded.bytes)).toBe(body);
  });

  it.each(["data:text/plain", "http:,x", "dat:,x"])("%s is not a data URI", (address) => {
    expect(() => decodeDataUrl(address)).toThrow("Invalid data URI.");
  });
});
