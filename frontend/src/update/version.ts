import { t } from "../i18n";

const RELEASE_VERSION =
  /^v?\d+\.\d+\.\d+(?:(?:[-+][0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)|(?:\.(?:post|dev|rc)\d*)|(?:(?:post|dev|rc|a|b)\d*))?$/;

export interface UpdatePolicy {
  mode: "in_app" | "manual_linux_package";
  releasePageBaseUrl: string;
  releaseTagPrefix: string;
}

// Where manual updates are published when the shell does not say: the
// shell's own release pages on the update host.
export const DEFAULT_RELEASE_PAGE_BASE = "https://zelvo.ai/yarv/desktop/";

export const DEFAULT_POLICY: UpdatePolicy = {
  mode: "in_app",
  releasePageBaseUrl: DEFAULT_RELEASE_PAGE_BASE,
  releaseTagPrefix: "v",
};

// Versions are the same when they differ only by one leading "v".
export function sameVersion(a: unknown, b: unknown): boolean {
  if (typeof a !== "string" || typeof b !== "string") return false;
  const strip = (v: string) => (v.startsWith("v") ? v.slice(1) : v);
  return strip(a) === strip(b);
}

export function releasePageUrl(policy: UpdatePolicy, version: string): { url: string } | { error: string } {
  const trimmed = version.trim();
  if (!RELEASE_VERSION.test(trimmed)) return { error: t("Invalid desktop update version: {0}", version) };
  const bare = trimmed.startsWith("v") ? trimmed.slice(1) : trimmed;
  return { url: `${policy.releasePageBaseUrl}${policy.releaseTagPrefix}${bare}` };
}
