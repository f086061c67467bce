import { RUN_NO_GGUF, RUN_VARIANT_MISSING } from "./runImport";

// The public model hub's own API; the pages' policy admits its host.
export const MODEL_HUB = `https://${import.meta.env.VITE_MODEL_HUB_HOST ?? "huggingface.co"}`;

export function hubModelUrl(id: string): string {
  return `${MODEL_HUB}/api/models/${id.split("/").map(encodeURIComponent).join("/")}`;
}

// What the hub says of a shared model: its GGUF files, and whether the
// shared variant is among them. An answer the hub could not give is an
// error of its own, not a verdict on the link.
export type GgufResolution = { ok: true; files: string[] } | { ok: false; reason: string };

export async function resolveGgufModel(
  model: string,
  variant: string | undefined,
  fetcher: typeof fetch = (...a) => fetch(...a),
): Promise<GgufResolution> {
  const response = await fetcher(hubModelUrl(model));
  if (!response.ok) throw new Error(`The model hub answered ${response.status}.`);
  const body = (await response.json()) as { siblings?: Array<{ rfilename?: unknown }> };
  const files = (body.siblings ?? [])
    .map((s) => s.rfilename)
    .filter((f): f is string => typeof f === "string" && f.toLowerCase().endsWith(".gguf"));
  if (files.length === 0) return { ok: false, reason: RUN_NO_GGUF };
  if (variant !== undefined) {
    const wanted = variant.toLowerCase();
    const matches = files.filter((f) => {
      const path = f.toLowerCase();
      return path === `${wanted}.gguf` || path.startsWith(`${wanted}/`) || path.includes(wanted);
    });
    if (matches.length === 0) return { ok: false, reason: RUN_VARIANT_MISSING };
    return { ok: true, files: matches };
  }
  return { ok: true, files };
}
