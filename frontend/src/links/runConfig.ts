import { isShareableModelId } from "./hubLink";

// Shared run-settings links: a model's inference settings carried from one
// user to another, as "zelvo://run?..." or as a web address whose fragment
// is "#run?...". Everything in a link is checked before it is shown.

export const RUN_LINK_MAX_LENGTH = 16_384;
export const RUN_LINK_VERSION = "1";

export type RunSettings = Record<string, unknown>;

export interface RunConfigValue {
  model?: string;
  ggufVariant?: string;
  config: RunSettings;
}

export type RunLinkParse =
  | { kind: "unrelated" }
  | { kind: "invalid"; error: string }
  | { kind: "valid"; value: RunConfigValue };

export const MESSAGES = {
  tooLong: "This run configuration link is too long.",
  badCharacters: "This link contains invalid URL characters.",
  badAddress: "This run configuration link has an invalid address.",
  badEncoding: "This run configuration link has invalid URL encoding.",
  repeated: "This run configuration link contains a repeated setting.",
  noVersion: "This run configuration link is missing its version.",
  badVersion: "This run configuration link uses an unsupported version.",
  badModel: "Use a Hugging Face model ID such as owner/model.",
  badVariant: "The GGUF variant is invalid.",
  unsupported: "This run configuration link contains an unsupported setting.",
  other: "Invalid run configuration link.",
  badWebBase: "Use an HTTP or HTTPS Zelvo Web address.",
} as const;

const KV_TYPES = ["f16", "bf16", "q8_0", "q4_0", "q4_1", "q5_0", "q5_1", "iq4_nl", "f32"];
const MAX_INT = 2_147_483_647;

type Check = (value: unknown) => boolean;

const int = (min: number, max: number, nullable = false): Check => (v) =>
  (nullable && v === null) || (Number.isSafeInteger(v) && (v as number) >= min && (v as number) <= max);
const oneOf = (values: string[], nullable = false): Check => (v) =>
  (nullable && v === null) || (typeof v === "string" && values.includes(v));
const bool: Check = (v) => typeof v === "boolean";

interface SettingSpec {
  key: string;
  label: string;
  check: Check;
  message?: string;
}

export const EXTRA_ARGS_LINK_MESSAGE =
  "Shared extra arguments require supported inference options and valid values. File, network, tool and template options cannot be shared.";

// In the order links carry them.
export const RUN_SETTINGS: readonly SettingSpec[] = [
  { key: "customContextLength", label: "Context length", check: int(128, MAX_INT, true) },
  { key: "kvCacheDtype", label: "KV cache type", check: oneOf(KV_TYPES, true) },
  {
    key: "speculativeType",
    label: "Speculative decoding",
    check: oneOf(["auto", "mtp", "dspark", "dflash", "ngram", "mtp+ngram", "off"], true),
  },
  { key: "specDraftNMax", label: "Draft tokens", check: int(1, 16, true) },
  { key: "specDraftCacheDtype", label: "Draft KV cache type", check: oneOf(KV_TYPES, true) },
  { key: "nParallel", label: "Parallel slots", check: int(1, 64, true) },
  { key: "reasoningBudget", label: "Reasoning budget", check: int(-1, MAX_INT) },
  {
    key: "reasoningBudgetMessage",
    label: "Reasoning budget message",
    check: (v) => v === "",
    message: "Custom reasoning messages cannot be shared through links. Configure them locally instead.",
  },
  { key: "nBatch", label: "Batch size", check: int(1, 65_536, true) },
  { key: "nUbatch", label: "Micro-batch size", check: int(1, 65_536, true) },
  { key: "loadMode", label: "Load mode", check: oneOf(["auto", "none", "mmap", "mlock", "mmap+mlock", "dio"], true) },
  { key: "ctxCheckpoints", label: "Context checkpoints", check: int(0, 256, true) },
  { key: "cacheRam", label: "Prompt cache RAM", check: int(-1, 1_048_576, true) },
  { key: "tensorParallel", label: "Tensor parallel", check: bool },
  { key: "disableVision", label: "Disable vision", check: bool },
  {
    key: "llamaExtraArgs",
    label: "Extra arguments",
    check: (v) => v === null || checkExtraArgs(v) === null,
    message: EXTRA_ARGS_LINK_MESSAGE,
  },
  { key: "gpuMemoryMode", label: "GPU memory mode", check: oneOf(["auto", "manual"]) },
  { key: "gpuLayers", label: "GPU layers", check: int(-1, MAX_INT) },
  { key: "nCpuMoe", label: "CPU MoE layers", check: int(0, MAX_INT) },
  {
    key: "selectedGpuIds",
    label: "GPU devices",
    check: (v) =>
      v === null ||
      (Array.isArray(v) && v.length >= 1 && v.length <= 256 && v.every(int(0, 255)) && new Set(v).size === v.length),
  },
  {
    key: "selectedGpuIndexKind",
    label: "GPU device index type",
    check: oneOf(["physical", "vulkan", "cuda_device"], true),
  },
];

const SETTING_BY_KEY = new Map(RUN_SETTINGS.map((s) => [s.key, s]));

function settingError(spec: SettingSpec): string {
  return spec.message ?? `The setting “${spec.label}” is invalid.`;
}

// ---- extra arguments ------------------------------------------------------------

export const EXTRA_ARGS_MAX_TOKENS = 256;
export const EXTRA_ARGS_MAX_TOKEN_LENGTH = 32_768;

const NUMBER_TEXT = /^-?(?:0|[1-9]\d*)(?:\.\d+)?$/;

function numberIn(min: number, max: number, integer: boolean): (v: string) => boolean {
  return (v) => {
    if (v.length > 24 || v !== v.trim() || !NUMBER_TEXT.test(v)) return false;
    const n = Number(v);
    if (integer && (v.includes(".") || !Number.isSafeInteger(n))) return false;
    return n >= min && n <= max;
  };
}
const intArg = (min: number, max: number) => numberIn(min, max, true);
const numArg = (min: number, max: number) => numberIn(min, max, false);
const ctxArg = (integerOnly: boolean) => (v: string) => v === "0" || numberIn(128, MAX_INT, integerOnly)(v);
const choice = (values: string[]) => (v: string) => values.includes(v);

interface OptionSpec {
  names: string[];
  value: ((v: string) => boolean) | null;
}

export const EXTRA_ARG_OPTIONS: readonly OptionSpec[] = [
  { names: ["--threads", "-t"], value: intArg(-1, 1_024) },
  { names: ["--threads-batch", "-tb"], value: intArg(-1, 1_024) },
  { names: ["--ctx-size", "-c"], value: ctxArg(false) },
  { names: ["--batch-size", "-b"], value: numArg(1, 65_536) },
  { names: ["--ubatch-size", "-ub"], value: numArg(1, 65_536) },
  { names: ["--gpu-layers", "--n-gpu-layers", "-ngl"], value: numArg(-1, MAX_INT) },
  { names: ["--n-cpu-moe", "-ncmoe"], value: numArg(0, MAX_INT) },
  { names: ["--main-gpu", "-mg"], value: intArg(0, 255) },
  { names: ["--flash-attn", "-fa"], value: choice(["on", "off", "auto"]) },
  { names: ["--cache-type-k", "-ctk"], value: choice(KV_TYPES) },
  { names: ["--cache-type-v", "-ctv"], value: choice(KV_TYPES) },
  { names: ["--split-mode", "-sm"], value: choice(["none", "layer", "row", "tensor"]) },
  {
    names: ["--tensor-split", "-ts"],
    value: (v) => {
      const parts = v.split(",");
      return parts.length <= 256 && parts.every(numArg(0, 1_000_000)) && parts.some((p) => Number(p) > 0);
    },
  },
  { names: ["--rope-scaling"], value: choice(["none", "linear", "yarn"]) },
  { names: ["--rope-scale"], value: numArg(0.001, 1_000_000) },
  { names: ["--rope-freq-base"], value: numArg(0.001, 1_000_000_000) },
  { names: ["--rope-freq-scale"], value: numArg(0.001, 1_000_000) },
  { names: ["--yarn-orig-ctx"], value: ctxArg(true) },
  { names: ["--yarn-ext-factor"], value: numArg(-1, 1_000_000) },
  { names: ["--yarn-attn-factor"], value: numArg(0, 1_000_000) },
  { names: ["--yarn-beta-fast"], value: numArg(0, 1_000_000) },
  { names: ["--yarn-beta-slow"], value: numArg(0, 1_000_000) },
  { names: ["--seed", "-s"], value: intArg(-1, 4_294_967_295) },
  { names: ["--temp", "--temperature"], value: numArg(0, 100) },
  { names: ["--top-k"], value: intArg(0, 1_000_000) },
  { names: ["--top-p"], value: numArg(0, 1) },
  { names: ["--min-p"], value: numArg(0, 1) },
  { names: ["--repeat-last-n"], value: intArg(-1, 1_000_000) },
  { names: ["--repeat-penalty"], value: numArg(0, 100) },
  { names: ["--presence-penalty"], value: numArg(-2, 2) },
  { names: ["--frequency-penalty"], value: numArg(-2, 2) },
  { names: ["--no-warmup"], value: null },
  { names: ["--no-context-shift"], value: null },
];

const OPTION_BY_NAME = new Map(EXTRA_ARG_OPTIONS.flatMap((o) => o.names.map((n) => [n, o] as const)));
const OPTION_TOKEN = /^--?[A-Za-z][A-Za-z0-9_-]{0,63}$/;
const PARALLEL_SHORT = "-np";

function normaliseOption(token: string): string {
  let name = token.trim();
  const eq = name.indexOf("=");
  if (eq >= 0) name = name.slice(0, eq);
  if (name.startsWith("--")) name = name.replace(/_/g, "-");
  else if (/^-np\d+$/.test(name)) name = PARALLEL_SHORT;
  return name;
}

// The first fault of a list of extra arguments, or null when a link may
// carry it.
export function checkExtraArgs(value: unknown): string | null {
  if (
    !Array.isArray(value) ||
    value.length > EXTRA_ARGS_MAX_TOKENS ||
    !value.every((t) => typeof t === "string" && t.length <= EXTRA_ARGS_MAX_TOKEN_LENGTH)
  ) {
    return `Extra arguments must be a list of at most ${EXTRA_ARGS_MAX_TOKENS} text tokens, each at most ${EXTRA_ARGS_MAX_TOKEN_LENGTH.toLocaleString("en-US")} characters.`;
  }
  const tokens = value as string[];
  const seen = new Set<string>();
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i];
    if (!token.trim().startsWith("-")) return "Extra arguments contain an unexpected token.";
    const name = normaliseOption(token);
    const option = OPTION_BY_NAME.get(name);
    if (!option) return `${name} is not supported in shared links.`;
    const counted = option.names[0];
    if (seen.has(counted)) return `${counted} is specified more than once.`;
    seen.add(counted);
    if (token.includes("=")) {
      return option.value ? `Write ${name} and its value as two arguments.` : `${name} does not take a value.`;
    }
    if (!OPTION_TOKEN.test(token)) return "Extra arguments contain an unexpected token.";
    if (!option.value) continue;
    if (i + 1 >= tokens.length) return `${name} requires a value.`;
    const argument = tokens[++i];
    if (!option.value(argument)) return `${name} has an invalid or unsupported value.`;
  }
  return null;
}

// ---- parsing -------------------------------------------------------------------

const DESKTOP_PREFIX = /^zelvo:\/\/run\/?(?:\?|$)/i;

function isWebFormAddress(address: string): boolean {
  if (!/^https?:/i.test(address)) return false;
  const hash = address.indexOf("#");
  if (hash < 0) return false;
  const fragment = address.slice(hash);
  return fragment === "#run" || fragment.startsWith("#run?");
}

export function isRunConfigLink(address: string): boolean {
  return DESKTOP_PREFIX.test(address) || isWebFormAddress(address);
}

function hasBadCharacters(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c <= 32 || (c >= 127 && c <= 159)) return true;
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return true;
      i++;
    } else if (c >= 0xdc00 && c <= 0xdfff) return true;
  }
  return false;
}

const VARIANT_PART = /^[A-Za-z0-9_][A-Za-z0-9._ -]*$/;
const RESERVED_DEVICE = /^(?:con|prn|aux|nul|com[1-9]|lpt[1-9]) *(?:\.|$)/i;

export function isGgufVariant(variant: string): boolean {
  if (variant.length > 512) return false;
  return variant
    .split("/")
    .every(
      (p) => p.length <= 255 && VARIANT_PART.test(p) && !p.endsWith(".") && !p.endsWith(" ") && !RESERVED_DEVICE.test(p),
    );
}

class LinkError extends Error {}

function decodeComponent(text: string): string {
  try {
    return decodeURIComponent(text.replace(/\+/g, " "));
  } catch {
    throw new LinkError(MESSAGES.badEncoding);
  }
}

function queryOf(address: string): string {
  if (DESKTOP_PREFIX.test(address)) {
    let url: URL;
    try {
      url = new URL(address);
    } catch {
      throw new LinkError(MESSAGES.badAddress);
    }
    if (url.username || url.password || url.port || address.includes("#")) throw new LinkError(MESSAGES.badAddress);
    const q = address.indexOf("?");
    return q < 0 ? "" : address.slice(q + 1);
  }
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    throw new LinkError(MESSAGES.badAddress);
  }
  if ((url.protocol !== "http:" && url.protocol !== "https:") || url.username || url.password) {
    throw new LinkError(MESSAGES.badAddress);
  }
  if (!url.pathname.endsWith("/chat") || url.search !== "?run=1") throw new LinkError(MESSAGES.badAddress);
  const fragment = address.slice(address.indexOf("#"));
  return fragment === "#run" ? "" : fragment.slice("#run?".length);
}

function readSetting(spec: SettingSpec, text: string): unknown {
  if (spec.check(text)) return text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new LinkError(settingError(spec));
  }
  if (!spec.check(parsed)) throw new LinkError(settingError(spec));
  return parsed;
}

function parseQuery(query: string): RunConfigValue {
  if (/%(?![0-9A-Fa-f]{2})/.test(query)) throw new LinkError(MESSAGES.badEncoding);
  const entries = new Map<string, string>();
  for (const pair of query === "" ? [] : query.split("&")) {
    if (pair === "") continue;
    const eq = pair.indexOf("=");
    const key = decodeComponent(eq < 0 ? pair : pair.slice(0, eq));
    const value = decodeComponent(eq < 0 ? "" : pair.slice(eq + 1));
    if (entries.has(key)) throw new LinkError(MESSAGES.repeated);
    entries.set(key, value);
  }
  const version = entries.get("v");
  if (version === undefined) throw new LinkError(MESSAGES.noVersion);
  if (version !== RUN_LINK_VERSION) throw new LinkError(MESSAGES.badVersion);
  const value: RunConfigValue = { config: {} };
  for (const [key, text] of entries) {
    if (key === "v") continue;
    if (key === "model") {
      if (!isShareableModelId(text)) throw new LinkError(MESSAGES.badModel);
      value.model = text;
    } else if (key === "ggufVariant") {
      if (!isGgufVariant(text)) throw new LinkError(MESSAGES.badVariant);
      value.ggufVariant = text;
    } else {
      const spec = SETTING_BY_KEY.get(key);
      if (!spec) throw new LinkError(MESSAGES.unsupported);
      value.config[key] = readSetting(spec, text);
    }
  }
  return value;
}

export function parseRunConfigLink(address: string): RunLinkParse {
  if (!isRunConfigLink(address)) return { kind: "unrelated" };
  try {
    if (address.length > RUN_LINK_MAX_LENGTH) throw new LinkError(MESSAGES.tooLong);
    if (hasBadCharacters(address)) throw new LinkError(MESSAGES.badCharacters);
    return { kind: "valid", value: parseQuery(queryOf(address)) };
  } catch (error) {
    return { kind: "invalid", error: error instanceof LinkError ? error.message : MESSAGES.other };
  }
}

// ---- creating --------------------------------------------------------------------

function encodeParam(key: string, value: string): string {
  return new URLSearchParams([[key, value]]).toString();
}

export function createRunConfigLink(value: RunConfigValue, webBase?: string): string {
  const parts = [encodeParam("v", RUN_LINK_VERSION)];
  if (value.model !== undefined) parts.push(encodeParam("model", value.model));
  if (value.ggufVariant !== undefined) parts.push(encodeParam("ggufVariant", value.ggufVariant));
  for (const spec of RUN_SETTINGS) {
    if (!(spec.key in value.config)) continue;
    const setting = value.config[spec.key];
    if (setting === undefined) continue;
    if (!spec.check(setting)) throw new Error(settingError(spec));
    parts.push(encodeParam(spec.key, typeof setting === "string" ? setting : JSON.stringify(setting)));
  }
  const query = parts.join("&");
  let link: string;
  if (webBase === undefined) {
    link = `zelvo://run?${query}`;
  } else {
    let base: URL;
    try {
      base = new URL(webBase);
    } catch {
      throw new Error(MESSAGES.badWebBase);
    }
    if ((base.protocol !== "http:" && base.protocol !== "https:") || base.username || base.password) {
      throw new Error(MESSAGES.badWebBase);
    }
    const path = base.pathname.replace(/\/+$/, "");
    link = `${base.origin}${path}/chat?run=1#run?${query}`;
  }
  const check = parseRunConfigLink(link);
  if (check.kind !== "valid") throw new Error(check.kind === "invalid" ? check.error : MESSAGES.other);
  return link;
}
