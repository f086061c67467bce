import { useState } from "react";

import { t } from "../i18n";
import { saveAndTell, useNativeFiles } from "../native/pageFiles";
import { useServices } from "../services";

// Fenced code blocks in an answer ("```lang name" ... "```"): shown as code
// and saved as a file under the block's own name. An HTML block can also be
// previewed, and saved as the page it is.

export type Segment = { kind: "text"; text: string } | { kind: "code"; language: string; name: string; code: string };

const EXTENSIONS: Record<string, string> = {
  python: "py",
  py: "py",
  javascript: "js",
  js: "js",
  typescript: "ts",
  ts: "ts",
  tsx: "tsx",
  jsx: "jsx",
  html: "html",
  htm: "html",
  css: "css",
  json: "json",
  bash: "sh",
  sh: "sh",
  shell: "sh",
  yaml: "yaml",
  yml: "yaml",
  markdown: "md",
  md: "md",
  sql: "sql",
  c: "c",
  cpp: "cpp",
  "c++": "cpp",
  rust: "rs",
  go: "go",
  java: "java",
  xml: "xml",
  csv: "csv",
};

// The block's file name: one the fence names ("```python main.py",
// "```js title=app.js"), else "snippet" with the language's extension.
export function blockFileName(info: string): string {
  const words = info.trim().split(/\s+/).filter(Boolean);
  for (const word of words.slice(1)) {
    const value = word.replace(/^(?:title|file|filename|name)=/i, "").replace(/^["']|["']$/g, "");
    const base = value.split(/[\\/]/).pop() ?? "";
    if (/^[^.\s][^\s]*\.[A-Za-z0-9]+$/.test(base)) return base;
  }
  const language = (words[0] ?? "").toLowerCase();
  if (/^[^.\s]+\.[A-Za-z0-9]+$/.test(words[0] ?? "")) return words[0];
  return `snippet.${EXTENSIONS[language] ?? "txt"}`;
}

export function splitCodeBlocks(text: string): Segment[] {
  const segments: Segment[] = [];
  const fence = /^```([^\n`]*)\n([\s\S]*?)^```[ \t]*$/gm;
  let at = 0;
  for (const match of text.matchAll(fence)) {
    const start = match.index ?? 0;
    if (start > at) segments.push({ kind: "text", text: text.slice(at, start) });
    const info = match[1] ?? "";
    segments.push({
      kind: "code",
      language: (info.trim().split(/\s+/)[0] ?? "").toLowerCase(),
      name: blockFileName(info),
      code: match[2].replace(/\n$/, ""),
    });
    at = start + match[0].length;
  }
  if (at < text.length) segments.push({ kind: "text", text: text.slice(at) });
  return segments;
}

export function isHtmlBlock(block: { language: string; name: string }): boolean {
  return block.language === "html" || block.language === "htm" || /\.html?$/i.test(block.name);
}

export function CodeBlock({ language, name, code }: { language: string; name: string; code: string }) {
  const { toasts } = useServices();
  const files = useNativeFiles();
  const html = isHtmlBlock({ language, name });
  const [preview, setPreview] = useState(false);
  const save = (type: string) =>
    void saveAndTell(toasts, t("Could not save {0}", name), () => files.downloadFile(code, name, type));
  return (
    <figure className="code-block" data-language={language}>
      <figcaption>
        <span className="muted">{name}</span>
        <span className="code-actions">
          {html && (
            <button type="button" className="link" aria-pressed={preview} onClick={() => setPreview((p) => !p)}>
              {preview ? t("Show code") : t("Preview")}
            </button>
          )}
          <button
            type="button"
            className="link"
            onClick={() => save(html && preview ? "text/html;charset=utf-8" : "text/plain;charset=utf-8")}
          >
            {t("Save")}
          </button>
        </span>
      </figcaption>
      {html && preview ? (
        // A page of the model's making: no scripts, no forms, no way out.
        <iframe className="html-preview" title={t("Preview of {0}", name)} sandbox="" srcDoc={code} />
      ) : (
        <pre>
          <code>{code}</code>
        </pre>
      )}
    </figure>
  );
}
