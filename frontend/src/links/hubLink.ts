// Links that open a model of the public model hub: "zelvo://open_from_hf".

export interface HubLink {
  model: string;
  file?: string;
}

const ID_PART = /^[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?$/;

// owner/name as the hub names repositories; the same test decides whether a
// model may be named in a run-settings link.
export function isShareableModelId(id: string): boolean {
  if (id.endsWith(".git")) return false;
  const parts = id.split("/");
  if (parts.length !== 2) return false;
  return parts.every((p) => p.length <= 96 && ID_PART.test(p) && !p.includes("--") && !p.includes(".."));
}

export function isRepositoryFile(file: string): boolean {
  if (file.length < 1 || file.length > 512 || file !== file.trim()) return false;
  if (/[\u0000-\u001f\u007f\\]/.test(file) || file.startsWith("/")) return false;
  if (!file.toLowerCase().endsWith(".gguf")) return false;
  return file.split("/").every((p) => p !== "" && p !== "." && p !== "..");
}

export function parseHubLink(address: string): HubLink | null {
  const q = address.indexOf("?");
  const head = q < 0 ? address : address.slice(0, q);
  if (head !== "zelvo://open_from_hf" && head !== "zelvo://open_from_hf/") return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (url.protocol !== "zelvo:" || url.host !== "open_from_hf" || url.username || url.password || url.port) return null;
  if (url.pathname !== "" && url.pathname !== "/") return null;
  if (url.hash !== "" || address.includes("#")) return null;
  const keys = [...url.searchParams.keys()];
  if (keys.length < 1 || keys.length > 2 || new Set(keys).size !== keys.length) return null;
  if (!keys.every((k) => k === "model" || k === "file") || !keys.includes("model")) return null;
  const model = url.searchParams.get("model")!;
  if (!isShareableModelId(model)) return null;
  const file = url.searchParams.get("file");
  if (file === null) return { model };
  return isRepositoryFile(file) ? { model, file } : null;
}

// Repeated deliveries of one link (a second launch racing the start-up
// query) must act once.
export const LINK_REPEAT_MS = 2_000;

export class LinkDedup {
  private last: { key: string; at: number } | null = null;
  private counter = 0;

  constructor(private readonly now: () => number = Date.now) {}

  // The new counter value, or null for a duplicate.
  accept(key: string): number | null {
    const at = this.now();
    if (this.last && this.last.key === key && at - this.last.at < LINK_REPEAT_MS) return null;
    this.last = { key, at };
    return ++this.counter;
  }

  clear(): void {
    this.last = null;
  }
}

export function hubLinkKey(link: HubLink): string {
  return `${link.model}\u0000${link.file ?? ""}`;
}
