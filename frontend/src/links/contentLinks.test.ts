import { afterEach, describe, expect, it, vi } from "vitest";

import { fakeShell } from "../testing";

import { classifyContentLink, normalizeContentHref, openOutside, pagePathOf } from "./contentLinks";

describe("links in rendered content", () => {
  it.each([
    ["tabs and line breaks inside are removed", "ht\ttps://a.test/x\n/y\r", "https://a.test/x/y"],
    ["surrounding controls and spaces are trimmed", "\u0000 \u0085https://a.test/\u007f\u001f ", "https://a.test/"],
    ["a web address without slashes is completed", "http:a.test/p?q=1", "http://a.test/p?q=1"],
    ["one slash is completed too, in any case", "HTTPS:/a.test", "https://a.test/"],
    ["two leading slashes get the secure scheme", "//a.test/p", "https://a.test/p"],
    ["a full address is kept as written", "https://a.test/a%20b", "https://a.test/a%20b"],
    ["a web address that does not parse is dropped", "http:", null],
    ["nothing but controls is dropped", "\t\n\u0001 ", null],
    ["other schemes are only cleaned", " java\nscript:alert(1)", "javascript:alert(1)"],
  ])("%s", (_what, raw, expected) => {
    expect(normalizeContentHref(raw)).toBe(expected);
  });

  it.each([
    ["#notes", { kind: "fragment", id: "notes" }],
    ["#caf%C3%A9", { kind: "fragment", id: "café" }],
    ["#bad%E0", { kind: "fragment", id: "bad%E0" }],
    ["docs/guide", { kind: "page", href: "docs/guide" }],
    ["/hub?tab=downloaded", { kind: "page", href: "/hub?tab=downloaded" }],
    ["HTTP:a.test", { kind: "web", url: "http://a.test/" }],
    ["//a.test", { kind: "web", url: "https://a.test/" }],
    ["MailTo:me@a.test", { kind: "mail", url: "MailTo:me@a.test" }],
    ["java\tscript:alert(1)", { kind: "none" }],
    ["data:text/html,<b>x</b>", { kind: "none" }],
    ["file:///etc/passwd", { kind: "none" }],
    ["zelvo://run?x=1", { kind: "none" }],
    ["", { kind: "none" }],
  ])("%j opens as %j", (raw, expected) => {
    expect(classifyContentLink(raw)).toEqual(expected);
  });

  it.each([
    ["/hub?tab=downloaded#top", "zelvo-app://localhost/chat?thread=1", "/hub?tab=downloaded#top"],
    ["library", "http://127.0.0.1:8888/chat/", "/chat/library"],
    ["\\\\elsewhere.test/x", "http://127.0.0.1:8888/chat", null],
  ])("the relative address %j read at %j is the page path %j", (href, base, expected) => {
    expect(pagePathOf(href, base)).toBe(expected);
  });
});

describe("opening an address outside the application", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [" https://a.test/ ", "https://a.test/"],
    ["HTTP://a.test", "HTTP://a.test"],
    ["mailto:me@a.test", "mailto:me@a.test"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["zelvo://open_from_hf?model=x", null],
    ["/chat", null],
  ])("%j opens %j in the shell and in a browser alike", async (url, opened) => {
    const shell = fakeShell({ "plugin:opener|open_url": null });
    openOutside({ shell }, url);
    expect(shell.argsOf("plugin:opener|open_url")).toEqual(opened === null ? [] : [{ url: opened }]);
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    openOutside({ shell: null }, url);
    expect(open.mock.calls).toEqual(opened === null ? [] : [[opened, "_blank", "noopener,noreferrer"]]);
  });

  it("only logs a failure of the shell's opener", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    openOutside({ shell: fakeShell({ "plugin:opener|open_url": () => { throw "not allowed"; } }) }, "https://a.test/");
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("Couldn't open the link", "not allowed"));
  });
});
