// Reads the URL corpus and writes what node's URL class makes of each entry:
// node url_oracle.mjs <corpus.json> <answers.json>
import { readFileSync, writeFileSync } from "node:fs";

const [corpusPath, answersPath] = process.argv.slice(2);
const corpus = JSON.parse(readFileSync(corpusPath, "utf8"));
const parts = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port", "pathname", "search",
  "hash"];

const answers = corpus.map((entry) => {
  const input = typeof entry === "string" ? entry : entry.input;
  const base = typeof entry === "string" ? undefined : entry.base;
  let url;
  try {
    url = base === undefined ? new URL(input) : new URL(input, base);
  } catch {
    return { failure: true };
  }
  return Object.fromEntries(parts.map((part) => [part, url[part]]));
});
writeFileSync(answersPath, JSON.stringify(answers));
