// @vitest-environment node
import { describe, expect, it } from "vitest";

import { NO_WEB_TAB, runBrowserTool, ToolCallCollector } from "./agentTools";

const agent = {
  step: async (tabId: string, op: Record<string, unknown>) => {
    if (op.op === "click" && op.ref === 9) throw new Error("the page is not answering");
    return { tabId, ...op };
  },
  evaluate: async (_tabId: string, code: string) => ({ ran: code }),
};

describe("the assistant's browser tool calls", () => {
  it.each([
    ["browser_snapshot", "{}", "t1", '{"tabId":"t1","op":"snapshot"}'],
    ["browser_type", '{"ref":5,"text":"hi"}', "t1", '{"tabId":"t1","op":"type","ref":5,"text":"hi","submit":false}'],
    ["browser_scroll", '{"dy":300}', "t1", '{"tabId":"t1","op":"scroll","dy":300}'],
    ["browser_history", '{"action":"back"}', "t1", '{"tabId":"t1","op":"back"}'],
    ["browser_history", '{"action":"home"}', "t1", "browser_history takes back, forward or reload."],
    ["browser_eval", '{"code":"return 1"}', "t1", '{"ran":"return 1"}'],
    ["browser_click", '{"ref":9}', "t1", "the page is not answering"],
    ["browser_click", "{ref", "t1", "The arguments of browser_click are not JSON."],
    ["browser_click", '{"ref":1}', null, NO_WEB_TAB],
    ["browser_fly", "{}", "t1", "There is no tool named browser_fly."],
  ])("%s %s answers the model", async (name, args, tab, answer) => {
    expect(await runBrowserTool(agent, tab, { id: "c", name, arguments: args })).toBe(answer);
  });

  it("joins streamed pieces of several calls by their index", () => {
    const c = new ToolCallCollector();
    c.add([{ index: 0, id: "a", function: { name: "browser_", arguments: "" } }, { index: 1, function: { name: "browser_snapshot" } }]);
    c.add([{ index: 0, function: { name: "click", arguments: '{"ref":' } }]);
    c.add([{ index: 0, function: { arguments: "3}" } }]);
    c.add("noise");
    expect(c.list()).toEqual([
      { id: "a", name: "browser_click", arguments: '{"ref":3}' },
      { id: "call_1", name: "browser_snapshot", arguments: "" },
    ]);
  });
});
