// The file types that run code, shared with the shell, which compiles the
// same JSON file in: one list for both sides.
import table from "./runnable-extensions.json";

export const RUNNABLE_EXTENSIONS: readonly string[] = table.extensions;
