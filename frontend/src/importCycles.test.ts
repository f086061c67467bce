import { describe, expect, it } from "vitest";

// Every import of the interface's own modules points one way: a module
// never reaches itself again through what it imports, statically or by a
// lazy import(). A cycle makes the order in which modules run depend on
// which one is loaded first, and a lazy chunk drags its importers into it.

const sources = import.meta.glob(["./**/*.{ts,tsx}", "!./**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

function resolve(from: string, specifier: string): string | null {
  if (!specifier.startsWith(".")) return null;
  const parts = from.split("/").slice(0, -1);
  for (const piece of specifier.split("/")) {
    if (piece === "..") parts.pop();
    else if (piece !== ".") parts.push(piece);
  }
  const base = parts.join("/");
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`])
    if (candidate in sources) return candidate;
  return null;
}

// The code of a module without its comments, strings kept: a comment may
// name a module without importing it.
function withoutComments(text: string): string {
  let out = "";
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
    } else if (c === "/" && text[i + 1] === "*") {
      const close = text.indexOf("*/", i + 2);
      i = close < 0 ? text.length : close + 2;
    } else if (c === '"' || c === "'" || c === "`") {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

const STATIC_IMPORT = /^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']/gm;
const BARE_IMPORT = /^\s*import\s*["']([^"']+)["']/gm;
const LAZY_IMPORT = /\bimport\(\s*["']([^"']+)["']\s*\)/g;

// The modules of this interface that a module imports, type-only imports
// included: they too say which module knows of which.
function importsOf(file: string, text: string): string[] {
  const code = withoutComments(text);
  const out: string[] = [];
  for (const pattern of [STATIC_IMPORT, BARE_IMPORT, LAZY_IMPORT])
    for (const match of code.matchAll(pattern)) {
      const target = resolve(file, match[1]);
      if (target) out.push(target);
    }
  return out;
}

function cycles(graph: Map<string, string[]>): string[][] {
  // Tarjan's strongly connected components; each with more than one file,
  // or a file importing itself, is a cycle.
  let index = 0;
  const order = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const connect = (v: string) => {
    order.set(v, index);
    low.set(v, index++);
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!order.has(w)) {
        connect(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) low.set(v, Math.min(low.get(v)!, order.get(w)!));
    }
    if (low.get(v) === order.get(v)) {
      const component: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1 || (graph.get(v) ?? []).includes(v)) found.push(component.sort());
    }
  };
  for (const v of graph.keys()) if (!order.has(v)) connect(v);
  return found;
}

describe("the interface's modules", () => {
  it("import one another without a cycle", () => {
    const graph = new Map(Object.entries(sources).map(([file, text]) => [file, importsOf(file, text)]));
    expect(graph.size).toBeGreaterThan(50);
    expect(cycles(graph)).toEqual([]);
  });

  // The check sees every form of import the interface uses, and only those.
  it.each([
    ["a static import", `import { START_PAGE } from "./appRoutes";`, ["./appRoutes.ts"]],
    ["a type-only import over lines", `import type {\n  PageProps,\n} from "./appRoutes";`, ["./appRoutes.ts"]],
    ["a re-export", `export { Root } from "./ui/Root";`, ["./ui/Root.tsx"]],
    ["a lazy import", `const page = () => import("./pages/ChatPage");`, ["./pages/ChatPage.tsx"]],
    ["a commented import", `// import { x } from "./appRoutes";\n/* import("./services") */`, []],
    ["a package", `import { useState } from "react";`, []],
  ])("finds %s", (_name, text, expected) => {
    expect(importsOf("./probe.ts", text)).toEqual(expected);
  });

  it("tells a cycle from a chain", () => {
    const chain = new Map([["a", ["b"]], ["b", ["c"]], ["c", []]]);
    expect(cycles(chain)).toEqual([]);
    const circle = new Map([["a", ["b"]], ["b", ["c"]], ["c", ["a"]], ["d", ["d"]]]);
    expect(cycles(circle)).toEqual([["a", "b", "c"], ["d"]]);
  });
});
