import { BACKEND_ROUTES } from "../backend/routes";
import type { NativeIntent } from "../native/intake";
import type { Services } from "../services";

// Datasets the training page imports: the formats the backend reads, and
// the size it takes in one upload.

export const DATASET_EXTENSIONS = ["csv", "json", "jsonl", "parquet"];

export function isDataset(path: string): boolean {
  const lower = path.toLowerCase();
  return DATASET_EXTENSIONS.some((e) => lower.endsWith(`.${e}`));
}

// The backend's upload limit in bytes, or null when it does not say.
export async function datasetUploadLimit(s: Pick<Services, "http">): Promise<number | null> {
  try {
    const reply = await s.http.json<{ maxBytes?: unknown }>(BACKEND_ROUTES.datasetUploadLimit);
    const limit = reply?.maxBytes;
    return typeof limit === "number" && Number.isFinite(limit) && limit >= 0 ? limit : null;
  } catch {
    return null;
  }
}

// A dropped dataset larger than the backend takes is refused before any
// lease is asked for it; a size the shell did not report is left to the
// backend.
export function datasetTooLarge(intent: NativeIntent, limit: number | null): boolean {
  const size = intent.path?.sizeBytes;
  return limit !== null && typeof size === "number" && size > limit;
}
