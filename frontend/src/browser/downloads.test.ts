// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { memoryStore } from "../storage";
import { fakeShell, settle } from "../testing";
import {
  BrowserDownloads,
  DOWNLOAD_SITES_KEY,
  displayName,
  isDangerousName,
  type DownloadPrefs,
  type DownloadTab,
  type QueuedPrompt,
} from "./downloads";

// A few runnable types stand in for the shared list here.
const RUNNABLE = ["exe", "sh", "deb"];

function setup(
  options: { prefs?: Partial<DownloadPrefs>; sites?: Record<string, string>; tab?: Partial<DownloadTab>; folder?: string | null } = {},
) {
  const shell = fakeShell({ browser_download_decide: null, browser_download_forget: null });
  const local = memoryStore(options.sites ? { [DOWNLOAD_SITES_KEY]: JSON.stringify(options.sites) } : {});
  const toasts: string[] = [];
  const shown: Array<QueuedPrompt | null> = [];
  const activity: Array<[string, boolean]> = [];
  const prefs: DownloadPrefs = {
    askWhereToSave: false,
    askBeforeDownloading: true,
    saveDownloadHistory: true,
    ...options.prefs,
  };
  const tab: DownloadTab = { isWeb: true, url: "https://www.files.test/list", temporary: false, ...options.tab };
  const downloads = new BrowserDownloads({
    shell,
    local,
    runnable: RUNNABLE,
    prefs: () => prefs,
    tab: (id) => (id === "t" ? tab : null),
    created: (id) => id === "t",
    toast: (title) => toasts.push(title),
    showPrompt: (p) => shown.push(p),
    popoverShowing: () => false,
    folder: () => (options.folder === undefined ? "/home/u" : options.folder),
    activity: (id, active) => activity.push([id, active]),
  });
  const prompt = (id: string, name: string, extra: Record<string, unknown> = {}) =>
    downloads.onPrompt({ tabId: "t", id, url: `https://www.files.test/${name}`, name, ...extra });
  return { shell, local, toasts, shown, downloads, prompt, activity };
}

describe("download decisions", () => {
  it("a dangerous file with saveAs asks even from a site remembered as allowed", () => {
    const t = setup({ sites: { "https://www.files.test": "allow" } });
    t.prompt("p1", "setup.exe", { saveAs: true });
    expect(t.shell.calls).toEqual([]);
    expect(t.shown[0]).toMatchObject({
      id: "p1",
      message: "files.test wants to save setup.exe to your computer.",
      warning: "Files like this can run programs on your computer. Only download it if you trust files.test.",
    });
    t.downloads.answer("p1", true);
    expect(t.shell.argsOf("browser_download_decide")).toEqual([{ id: "p1", allow: true, ask: true }]);
  });

  it.each([
    ["a harmless file with saveAs", "a.pdf", { saveAs: true }, {}, {}, { allow: true, ask: true }],
    ["a site remembered as allowed", "a.pdf", {}, { "https://www.files.test": "allow" }, {}, { allow: true, ask: false }],
    ["asking turned off", "a.pdf", {}, {}, { askBeforeDownloading: false }, { allow: true, ask: false }],
    ["a site remembered as blocked", "a.pdf", {}, { "https://www.files.test": "block" }, {}, { allow: false, ask: false }],
  ])("%s", (_name, file, extra, sites, prefs, decision) => {
    const t = setup({ sites, prefs });
    t.prompt("p", file, extra);
    expect(t.shell.argsOf("browser_download_decide")).toEqual([{ id: "p", ...decision }]);
    expect(t.toasts).toEqual(decision.allow ? [] : ["Blocked a download from files.test."]);
  });

  it("names an address without a web origin by its first 80 characters", () => {
    const address = `data:application/octet-stream;base64,${"QUJD".repeat(30)}`;
    const t = setup({ tab: { url: address } });
    t.downloads.onPrompt({ tabId: "t", id: "p", url: address, site: "", name: "blob.bin" });
    expect(t.shown[0]?.host).toBe(address.slice(0, 80));
    expect(t.shown[0]?.message).toBe(`${address.slice(0, 80)} wants to save blob.bin to your computer.`);
    expect(t.shown[0]?.canRemember).toBe(false);
  });

  it.each([
    ["a site remembered as blocked", { "https://www.files.test": "block" }, {}, false, ["Blocked a download from files.test."]],
    ["asking turned off", {}, { askBeforeDownloading: false }, true, []],
  ])("a page's own save from a web address goes through the same decision: %s", async (_case, sites, prefs, allowed, toasts) => {
    const t = setup({ sites, prefs });
    expect(await t.downloads.decidePageSave("t", "Files.html", "https://www.files.test/list")).toBe(allowed);
    expect(t.toasts).toEqual(toasts);
    expect(t.shell.calls).toEqual([]);
  });

  it("a page's own save that must ask waits for the user's answer, in the same queue as the page's downloads", async () => {
    const t = setup();
    t.prompt("p1", "a.pdf");
    const saved = t.downloads.decidePageSave("t", "Files.html", "https://www.files.test/list");
    expect(t.shown.map((p) => p?.name)).toEqual(["a.pdf"]);
    t.downloads.answer("p1", true, true);
    // Remembering the site settles the page's save the same way.
    expect(await saved).toBe(true);
    expect(t.shown.at(-1)).toBeNull();
  });

  it("refuses prompts of unknown tabs", () => {
    const t = setup();
    t.downloads.onPrompt({ tabId: "other", id: "p", url: "https://x.test/a", name: "a" });
    expect(t.shell.argsOf("browser_download_decide")).toEqual([{ id: "p", allow: false, ask: false }]);
  });

  it("'Remember for next time' with allow settles queued prompts of the site except dangerous ones", () => {
    const t = setup();
    t.prompt("p1", "a.pdf");
    t.prompt("p2", "b.zip");
    t.prompt("p3", "run.sh");
    t.downloads.onPrompt({ tabId: "t", id: "p4", url: "https://else.test/c", site: "https://else.test/", name: "c.pdf" });
    t.downloads.answer("p1", true, true);
    expect(t.shell.argsOf("browser_download_decide")).toEqual([
      { id: "p1", allow: true, ask: false },
      { id: "p2", allow: true, ask: false },
    ]);
    expect(JSON.parse(t.local.get(DOWNLOAD_SITES_KEY)!)).toEqual({ "https://www.files.test": "allow" });
    expect(t.shown.at(-1)?.id).toBe("p3");
    t.downloads.answer("p3", false, true);
    // A remembered block settles the rest of that site's prompts; other sites wait.
    expect(t.shown.at(-1)?.id).toBe("p4");
  });

  it.each([
    ["setup.exe", true],
    ["SETUP.EXE. . ", true],
    ["notes.txt", false],
    ["archive.tar.gz", false],
    ["evil\u202Eexe.txt", false],
  ])("%s dangerous: %s", (name, dangerous) => {
    expect(isDangerousName(name, RUNNABLE)).toBe(dangerous);
  });

  it("shows bidirectional controls as underscores", () => {
    expect(displayName("invoice\u202Efdp.exe")).toBe("invoice_fdp.exe");
  });
});

describe("finished downloads", () => {
  const finished = { tabId: "t", url: "https://www.files.test/a.pdf", name: "a.pdf", size: 3, done: true, success: true, downloadId: 7, marked: true };

  it("with download history off the shell forgets the record at once", async () => {
    const t = setup({ prefs: { saveDownloadHistory: false } });
    t.downloads.onFinished(finished);
    await settle();
    expect(t.shell.argsOf("browser_download_forget")).toEqual([{ ids: [7] }]);
    expect(t.downloads.history).toEqual([]);
    expect(t.toasts).toEqual(["Saved a.pdf to /home/u"]);
  });

  it("a temporary tab's download is forgotten too", () => {
    const t = setup({ tab: { temporary: true }, prefs: { askBeforeDownloading: false } });
    t.prompt("p", "a.pdf");
    t.downloads.onFinished({ ...finished, promptId: "p" });
    expect(t.shell.argsOf("browser_download_forget")).toEqual([{ ids: [7] }]);
  });

  it("records with history on, forgets entries pushed beyond 200, and warns about unmarked files", () => {
    const t = setup();
    for (let i = 0; i < 201; i++) t.downloads.onFinished({ ...finished, downloadId: i });
    expect(t.downloads.history).toHaveLength(200);
    expect(t.shell.argsOf("browser_download_forget")).toEqual([{ ids: [0] }]);
    t.downloads.onFinished({ ...finished, marked: false });
    expect(t.toasts.at(-1)).toBe(
      "a.pdf was saved but couldn't be marked as downloaded from the internet, so your system won't warn before opening it.",
    );
    t.downloads.onFinished({ ...finished, success: false });
    expect(t.toasts.at(-1)).toBe("Couldn't download a.pdf");
  });

  it.each([
    ["into the download folder", {}, "/home/u", "Saved a.pdf to /home/u"],
    ["where the user chose in the save dialog", { askWhereToSave: true }, "/home/u", "Saved a.pdf"],
    ["before the shell named its folder", {}, null, "Saved a.pdf"],
  ])("the notice of a finished download names where it went: %s", (_case, prefs, folder, toast) => {
    const t = setup({ prefs: { askBeforeDownloading: false, ...prefs }, folder });
    t.prompt("p", "a.pdf");
    t.downloads.onFinished({ ...finished, promptId: "p" });
    expect(t.toasts).toEqual([toast]);
  });

  it("counts an allowed download as running until it ends, is cancelled or its decision fails", async () => {
    const t = setup({ prefs: { askBeforeDownloading: false } });
    t.shell.reply("browser_download_decide", ({ id }: Record<string, unknown>) => {
      if (id === "p3") throw "Unknown download.";
      return null;
    });
    t.prompt("p1", "a.pdf");
    t.prompt("p2", "b.pdf");
    t.prompt("p3", "c.pdf");
    t.prompt("p4", "run.sh");
    await settle();
    t.downloads.onFinished({ ...finished, promptId: "p1" });
    t.downloads.onCancelled("p2");
    // The dangerous one waits for an answer and does not count meanwhile.
    expect(t.activity).toEqual([
      ["p1", true],
      ["p2", true],
      ["p3", true],
      ["p3", false],
      ["p1", false],
      ["p2", false],
    ]);
  });

  it("ignores downloads of views the page did not create", () => {
    const t = setup();
    t.downloads.onFinished({ ...finished, tabId: "foreign" });
    expect(t.toasts).toEqual([]);
  });
});
