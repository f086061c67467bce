import type { AgentOp } from "./agent";

// The browser tools the assistant may call during a chat answer: each one is
// a step of the browser agent in the panel's current web tab, and its result
// goes back to the model as the tool's answer.

export const MAX_TOOL_ROUNDS = 8;
export const NO_WEB_TAB = "No web page is open in the browser panel. Ask the user to open one.";

const schema = (properties: Record<string, unknown>, required: string[] = []) => ({
  type: "object",
  properties,
  required,
  additionalProperties: false,
});

const ref = { type: "integer", description: "An element number from the last browser_snapshot." };

export const BROWSER_TOOLS = [
  {
    name: "browser_snapshot",
    description: "Lists the numbered interactive elements and the text of the page in the browser panel.",
    parameters: schema({}),
  },
  { name: "browser_click", description: "Clicks an element of the page.", parameters: schema({ ref }, ["ref"]) },
  {
    name: "browser_type",
    description: "Types text into a field of the page, optionally submitting its form.",
    parameters: schema({ ref, text: { type: "string" }, submit: { type: "boolean" } }, ["ref", "text"]),
  },
  {
    name: "browser_scroll",
    description: "Scrolls an element into view, or the page by dy pixels.",
    parameters: schema({ ref, dy: { type: "integer" } }),
  },
  {
    name: "browser_history",
    description: "Goes back, forward, or reloads the page.",
    parameters: schema({ action: { type: "string", enum: ["back", "forward", "reload"] } }, ["action"]),
  },
  {
    name: "browser_eval",
    description: "Runs a script in the page once the user allows it; its return value is the result.",
    parameters: schema({ code: { type: "string", description: "The body of an async function." } }, ["code"]),
  },
].map(({ name, description, parameters }) => ({ type: "function", function: { name, description, parameters } }));

export interface ToolCall {
  id: string;
  name: string;
  arguments: string;
}

// Tool calls arrive in pieces keyed by their index; the pieces of the name
// and of the arguments are joined.
export class ToolCallCollector {
  private readonly calls: ToolCall[] = [];

  add(delta: unknown): void {
    if (!Array.isArray(delta)) return;
    for (const piece of delta as Array<Record<string, unknown>>) {
      const index = typeof piece?.index === "number" ? piece.index : this.calls.length;
      const call = (this.calls[index] ??= { id: "", name: "", arguments: "" });
      if (typeof piece.id === "string") call.id = piece.id;
      const fn = piece.function as Record<string, unknown> | undefined;
      if (typeof fn?.name === "string") call.name += fn.name;
      if (typeof fn?.arguments === "string") call.arguments += fn.arguments;
    }
  }

  list(): ToolCall[] {
    return this.calls.filter(Boolean).map((c, i) => ({ ...c, id: c.id || `call_${i}` }));
  }
}

export interface ToolAgent {
  step(tabId: string, op: AgentOp): Promise<unknown>;
  evaluate(tabId: string, code: string): Promise<unknown>;
}

// Runs one tool call; the answer is the text the model gets back.
export async function runBrowserTool(agent: ToolAgent, tabId: string | null, call: ToolCall): Promise<string> {
  let args: Record<string, unknown> = {};
  try {
    const parsed: unknown = call.arguments.trim() ? JSON.parse(call.arguments) : {};
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) args = parsed as Record<string, unknown>;
  } catch {
    return `The arguments of ${call.name} are not JSON.`;
  }
  if (!tabId) return NO_WEB_TAB;
  try {
    let result: unknown;
    switch (call.name) {
      case "browser_snapshot":
        result = await agent.step(tabId, { op: "snapshot" });
        break;
      case "browser_click":
        result = await agent.step(tabId, { op: "click", ref: args.ref });
        break;
      case "browser_type":
        result = await agent.step(tabId, { op: "type", ref: args.ref, text: args.text, submit: args.submit === true });
        break;
      case "browser_scroll":
        result = await agent.step(tabId, { op: "scroll", ...(args.ref !== undefined ? { ref: args.ref } : {}), ...(args.dy !== undefined ? { dy: args.dy } : {}) });
        break;
      case "browser_history": {
        const action = args.action;
        if (action !== "back" && action !== "forward" && action !== "reload") return "browser_history takes back, forward or reload.";
        result = await agent.step(tabId, { op: action });
        break;
      }
      case "browser_eval":
        if (typeof args.code !== "string") return "browser_eval takes the script as code.";
        result = await agent.evaluate(tabId, args.code);
        break;
      default:
        return `There is no tool named ${call.name}.`;
    }
    return JSON.stringify(result ?? null);
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
}
