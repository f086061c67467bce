// @vitest-environment node
// Pure page logic: no document needed.
import { describe, expect, it } from "vitest";

import { memoryStore } from "../storage";
import { fakeShell, settle } from "../testing";
import { DeepLinkHandler, HANDLED_RUN_LINK_KEY } from "./deepLinks";
import { parseHubLink } from "./hubLink";
import { EXTRA_ARGS_LINK_MESSAGE, checkExtraArgs, createRunConfigLink, parseRunConfigLink } from "./runConfig";

const id96 = "a".repeat(96);

describe("hub links", () => {
  it.each([
    ["model and file", "zelvo://open_from_hf?model=owner/name&file=dir/model-Q4_K_M.gguf", { model: "owner/name", file: "dir/model-Q4_K_M.gguf" }],
    ["model only, trailing slash", "zelvo://open_from_hf/?model=o/n", { model: "o/n" }],
    ["a 96-character part", `zelvo://open_from_hf?model=${id96}/n`, { model: `${id96}/n` }],
    ["a 97-character part", `zelvo://open_from_hf?model=${id96}a/n`, null],
    ["model ending .git", "zelvo://open_from_hf?model=o/n.git", null],
    ["double hyphen", "zelvo://open_from_hf?model=o/a--b", null],
    ["double dot", "zelvo://open_from_hf?model=o/a..b", null],
    ["three parts", "zelvo://open_from_hf?model=o/n/x", null],
    ["a third key", "zelvo://open_from_hf?model=o/n&file=a.gguf&x=1", null],
    ["model twice", "zelvo://open_from_hf?model=o/n&model=o/m", null],
    ["file with ..", "zelvo://open_from_hf?model=o/n&file=../a.gguf", null],
    ["file not gguf", "zelvo://open_from_hf?model=o/n&file=a.bin", null],
    ["file with backslash", "zelvo://open_from_hf?model=o/n&file=a%5Cb.gguf", null],
    ["a port", "zelvo://open_from_hf:8080?model=o/n", null],
    ["a fragment", "zelvo://open_from_hf?model=o/n#x", null],
    ["upper-case host", "zelvo://OPEN_FROM_HF?model=o/n", null],
    ["no model", "zelvo://open_from_hf?file=a.gguf", null],
  ])("%s", (_name, address, expected) => {
    expect(parseHubLink(address)).toEqual(expected);
  });
});

describe("run-settings links", () => {
  const invalid = (error: string) => ({ kind: "invalid", error });
  it.each([
    ["not a run link", "https://example.com/chat", { kind: "unrelated" }],
    ["a hub link", "zelvo://open_from_hf?model=o/n", { kind: "unrelated" }],
    ["version 2", "zelvo://run?v=2", invalid("This run configuration link uses an unsupported version.")],
    ["no version", "zelvo://run?nParallel=4", invalid("This run configuration link is missing its version.")],
    ["version twice", "zelvo://run?v=1&v=1", invalid("This run configuration link contains a repeated setting.")],
    ["an unknown key", "zelvo://run?v=1&mmproj=x", invalid("This run configuration link contains an unsupported setting.")],
    ["nParallel 65", "zelvo://run?v=1&nParallel=65", invalid("The setting “Parallel slots” is invalid.")],
    ["a bad percent", "zelvo://run?v=1&model=o%2", invalid("This run configuration link has invalid URL encoding.")],
    ["a space", "zelvo://run?v=1&model=o n", invalid("This link contains invalid URL characters.")],
    ["a fragment", "zelvo://run?v=1#x", invalid("This run configuration link has an invalid address.")],
    ["a port is not a run link", "zelvo://run:1?v=1", { kind: "unrelated" }],
    ["a git model", "zelvo://run?v=1&model=o/n.git", invalid("Use a Hugging Face model ID such as owner/model.")],
    ["a device name variant", "zelvo://run?v=1&ggufVariant=CON.gguf", invalid("The GGUF variant is invalid.")],
    [
      "a reasoning message",
      "zelvo://run?v=1&reasoningBudgetMessage=hi",
      invalid("Custom reasoning messages cannot be shared through links. Configure them locally instead."),
    ],
    [
      "extra arguments with a model path",
      `zelvo://run?v=1&llamaExtraArgs=${encodeURIComponent('["-m","/x.gguf"]')}`,
      invalid(EXTRA_ARGS_LINK_MESSAGE),
    ],
  ])("%s", (_name, address, expected) => {
    expect(parseRunConfigLink(address)).toEqual(expected);
  });

  it("reads settings as text when valid as text, else as JSON", () => {
    const args = encodeURIComponent(JSON.stringify(["--temp", "0.7", "--no-warmup"]));
    const result = parseRunConfigLink(
      `ZELVO://run/?v=1&model=o/n&ggufVariant=Q4_K_M&nParallel=64&kvCacheDtype=f16&tensorParallel=true&llamaExtraArgs=${args}&selectedGpuIds=%5B0%2C1%5D`,
    );
    expect(result).toEqual({
      kind: "valid",
      value: {
        model: "o/n",
        ggufVariant: "Q4_K_M",
        config: {
          nParallel: 64,
          kvCacheDtype: "f16",
          tensorParallel: true,
          llamaExtraArgs: ["--temp", "0.7", "--no-warmup"],
          selectedGpuIds: [0, 1],
        },
      },
    });
  });

  it("refuses a link of 16,385 characters as too long and accepts 16,384", () => {
    const head = "zelvo://run?v=1&model=o/n&x=";
    const pad = (n: number) => head + "a".repeat(n - head.length);
    expect(parseRunConfigLink(pad(16_385))).toEqual(invalid("This run configuration link is too long."));
    // Within the length the next check speaks.
    expect(parseRunConfigLink(pad(16_384))).toEqual(invalid("This run configuration link contains an unsupported setting."));
    expect(parseRunConfigLink(`https://h/chat?run=1#run?${"a".repeat(16_384)}`)).toEqual(
      invalid("This run configuration link is too long."),
    );
  });

  it("creates desktop and web links that parse back to the same value", () => {
    const value = { model: "o/n", config: { reasoningBudget: -1, kvCacheDtype: "q8_0", llamaExtraArgs: ["--top-k", "40"] } };
    const desktop = createRunConfigLink(value);
    expect(desktop).toBe(
      "zelvo://run?v=1&model=o%2Fn&kvCacheDtype=q8_0&reasoningBudget=-1&llamaExtraArgs=%5B%22--top-k%22%2C%2240%22%5D",
    );
    expect(parseRunConfigLink(desktop)).toEqual({ kind: "valid", value });
    const web = createRunConfigLink(value, "http://localhost:8888/");
    expect(web.startsWith("http://localhost:8888/chat?run=1#run?v=1&")).toBe(true);
    expect(parseRunConfigLink(web)).toEqual({ kind: "valid", value });
    expect(() => createRunConfigLink(value, "ftp://h/")).toThrow("Use an HTTP or HTTPS Zelvo Web address.");
    expect(() => createRunConfigLink(value, "http://u:p@h/")).toThrow("Use an HTTP or HTTPS Zelvo Web address.");
    expect(() => createRunConfigLink({ config: { nParallel: 65 } })).toThrow("The setting “Parallel slots” is invalid.");
  });
});

describe("extra arguments", () => {
  it.each([
    ["option and value as two tokens", ["--temp", "0.7"], null],
    ["temperature written with =", ["--temp=0.7"], "Write --temp and its value as two arguments."],
    ["a model path option", ["--model", "/m.gguf"], "--model is not supported in shared links."],
    ["a repeat under another name", ["--temp", "1", "--temperature", "2"], "--temp is specified more than once."],
    ["a flag with a value", ["--no-warmup=1"], "--no-warmup does not take a value."],
    ["a missing value", ["--seed"], "--seed requires a value."],
    ["a value out of range", ["--top-p", "1.5"], "--top-p has an invalid or unsupported value."],
    ["an integer option with a fraction", ["-t", "2.0"], "-t has an invalid or unsupported value."],
    ["a stray value", ["0.7"], "Extra arguments contain an unexpected token."],
    ["underscores in a long name", ["--top_k", "40"], null],
    ["context size 0 and a tensor split", ["-c", "0", "-ts", "0,1"], null],
    ["a tensor split of zeros", ["-ts", "0,0"], "-ts has an invalid or unsupported value."],
    ["too many tokens", Array(257).fill("--no-warmup"), "Extra arguments must be a list of at most 256 text tokens, each at most 32,768 characters."],
  ])("%s", (_name, tokens, expected) => {
    expect(checkExtraArgs(tokens)).toBe(expected);
  });
});

describe("deep-link intake", () => {
  function setup(current: unknown = null) {
    let now = 1_000_000;
    const shell = fakeShell({ "plugin:deep-link|get_current": current, reveal_main_window: () => Promise.reject("no window") });
    const session = memoryStore();
    const log: string[] = [];
    const handler = new DeepLinkHandler(
      shell,
      {
        navigate: (to) => log.push(`navigate ${to}`),
        importRunLink: (a) => log.push(`import ${a}`),
        cancelRunImport: () => log.push("cancel"),
      },
      { session, now: () => now },
    );
    return { shell, session, log, handler, advance: (ms: number) => (now += ms) };
  }
  const hub = "zelvo://open_from_hf?model=owner/name&file=dir/model-Q4_K_M.gguf";
  const run = "zelvo://run?v=1&nParallel=4";

  it("opens the hub once per link within two seconds, then again with a higher intent", () => {
    const t = setup();
    expect(t.handler.handle([hub], "event")).toBe(true);
    expect(t.handler.handle([hub], "event")).toBe(true);
    t.advance(2_000);
    t.handler.handle([hub], "event");
    const search = "tab=discover&kind=models&model=owner%2Fname&file=dir%2Fmodel-Q4_K_M.gguf";
    // A hub link also ends any run-settings import still waiting.
    expect(t.log.filter((l) => l !== "cancel")).toEqual([`navigate /hub?${search}&intent=1`, `navigate /hub?${search}&intent=2`]);
    expect(t.log.filter((l) => l === "cancel")).toHaveLength(3);
    expect(t.shell.calls).toEqual(["reveal_main_window", "reveal_main_window"]);
    expect(t.handler.handle(["zelvo://open_from_hf?model=o/n.git"], "event")).toBe(false);
  });

  it.each([
    ["run link last", [hub, run], ["import " + run]],
    ["hub link last", [run, hub], ["cancel", "navigate /hub?tab=discover&kind=models&model=owner%2Fname&file=dir%2Fmodel-Q4_K_M.gguf&intent=1"]],
  ])("a list with both kinds is handled by the last one: %s", (_name, list, expected) => {
    const t = setup();
    t.handler.handle(list, "event");
    expect(t.log).toEqual(expected);
  });

  it("imports the launch link once; a reload of the page does not import it again", async () => {
    const first = setup([run]);
    const stop = await first.handler.start();
    expect(first.log).toEqual([`import ${run}`]);
    expect(first.session.get(HANDLED_RUN_LINK_KEY)).toBe(run);
    stop();

    // The reloaded page keeps the session storage.
    const reloaded = setup([run]);
    reloaded.session.set(HANDLED_RUN_LINK_KEY, run);
    await reloaded.handler.start();
    expect(reloaded.log).toEqual([]);
    // The same link sent again by a second launch is a new request.
    reloaded.shell.emit("deep-link://new-url", [run]);
    expect(reloaded.log).toEqual([`import ${run}`]);
  });

  it("listens before asking for the launch links, skips them after an event, and stops on unmount", async () => {
    const t = setup([hub]);
    t.shell.reply("plugin:deep-link|get_current", async () => {
      expect(t.shell.listenerCount("deep-link://new-url")).toBe(1);
      t.shell.emit("deep-link://new-url", [run]);
      return [hub];
    });
    const stop = await t.handler.start();
    expect(t.log).toEqual([`import ${run}`]);
    stop();
    expect(t.shell.listenerCount()).toBe(0);
    await settle();
  });
});
