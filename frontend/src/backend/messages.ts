import { t } from "../i18n";

// The texts the start-up screen shows for the backend's states. Reasons
// from the shell are compared by their part before the first ":"; what
// follows it names a setting or a detail.

export function reasonBase(reason: string | null | undefined): string {
  const text = reason ?? "";
  const colon = text.indexOf(":");
  return colon === -1 ? text : text.slice(0, colon);
}

function reasonDetail(reason: string | null | undefined): string | null {
  const text = reason ?? "";
  const colon = text.indexOf(":");
  return colon === -1 ? null : text.slice(colon + 1);
}

export const LLAMA_RUNTIME_REASONS = [
  "llama_runtime_dir_missing",
  "llama_runtime_payload_incomplete",
  "llama_runtime_binaries_missing",
  "llama_runtime_incomplete",
] as const;

export function isLlamaRuntimeReason(reason: string | null | undefined): boolean {
  return (LLAMA_RUNTIME_REASONS as readonly string[]).includes(reasonBase(reason));
}

const LLAMA_RUNTIME_FOLDER = "~/.zelvo-ai/llama.cpp";

export const TEXT = {
  attachedWithoutPort: "Desktop preflight found a backend without a port.",
  ownedWithoutPort: "Desktop preflight found an owned backend without a port.",
  alreadyRunning: "Managed server is already running but did not report a port. Restart Zelvo and try again.",
  externalGone: "External server is no longer responding",
  crashed: "Server stopped unexpectedly",
  startTimeout: "The Zelvo backend did not start in time",
  repairCanceled: "Repair canceled before system packages were installed.",
  busyTooLong:
    "Another Zelvo install or update, such as `zelvo quarno update` in a terminal, is still running. Retry once it finishes.",
  unknownPreflight: "Desktop preflight gave an answer this version of Zelvo does not know.",
} as const;

export function staleMessage(disposition: "owned_stale" | "managed_stale", reason: string | null | undefined): string {
  const base = reasonBase(reason);
  if (base === "working_directory_unavailable") {
    // The placeholder names a drive on other systems; Linux has nothing to add.
    return t("Zelvo cannot reach your user folder, so it has nowhere to run from.{0} Reconnect and try again.", "");
  }
  if (base === "path_setting_unresolvable") {
    const setting = reasonDetail(reason);
    const subject = setting ? `${setting} points` : "One of Zelvo's folder settings points";
    return t(
      "{0} somewhere that cannot be resolved, so Zelvo has nowhere safe to run from. Set it to a full path, such as D:\\zelvo-cache, and try again.",
      subject,
    );
  }
  if (isLlamaRuntimeReason(reason)) {
    return t(
      "Zelvo's llama.cpp runtime is missing files, which usually means security software quarantined them. Run `zelvo quarno update` to reinstall it, and allow the folder it installs into, usually {0}, in your antivirus if it happens again.",
      LLAMA_RUNTIME_FOLDER,
    );
  }
  return disposition === "owned_stale"
    ? t("Desktop-owned Zelvo backend is too old for this desktop app. Run `zelvo quarno update`, then restart Zelvo.")
    : t("Managed Zelvo install is too old. Run `zelvo quarno update`.");
}

export function llamaRepairFailedMessage(error: string): string {
  return t(
    "Zelvo could not repair its llama.cpp runtime. Antivirus may be blocking the download or removing files as they are installed. Allow the runtime folder, usually {0}, in your antivirus, or check your connection, then retry. Repair error: {1}",
    LLAMA_RUNTIME_FOLDER,
    error,
  );
}

export function llamaMissingAgainMessage(): string {
  return t(
    "Zelvo's llama.cpp runtime is missing files again soon after a repair. Antivirus may be removing them. Allow the runtime folder, usually {0}, in your antivirus, then press Retry to reinstall it.",
    LLAMA_RUNTIME_FOLDER,
  );
}

// Conflict texts, each with the port when the shell named one.
const CONFLICTS: Record<string, [withPort: string, withoutPort: string]> = {
  desktop_owned_backend_active: [
    "A desktop-owned Zelvo server for this install is already running on port {0}. Quit the other desktop app instance, then try again.",
    "A desktop-owned Zelvo server for this install is already running. Quit the other desktop app instance, then try again.",
  ],
  desktop_owned_backend_starting: [
    "The desktop-owned Zelvo backend is still starting. Wait a moment, then try again.",
    "The desktop-owned Zelvo backend is still starting. Wait a moment, then try again.",
  ],
  desktop_owned_backend_unmanageable: [
    "A desktop-owned Zelvo backend on port {0} cannot be safely controlled by this desktop app. Stop that backend, then reopen Zelvo.",
    "A desktop-owned Zelvo backend cannot be safely controlled by this desktop app. Stop that backend, then reopen Zelvo.",
  ],
  // The shell's own text: a listener of another user is never connected to.
  backend_port_other_user: [
    "Another user's program is listening on port {0}. Zelvo will not connect to it.",
    "Another user's program is listening on Zelvo's port. Zelvo will not connect to it.",
  ],
};

const TERMINAL_CONFLICT: [string, string] = [
  "A Zelvo server for this install is already running from a terminal on port {0}. Stop that server, or run `zelvo quarno update` from that terminal before using the desktop app.",
  "A Zelvo server for this install is already running from a terminal. Stop that server, or run `zelvo quarno update` from that terminal before using the desktop app.",
];

export function conflictMessage(reason: string | null | undefined, port: unknown): string {
  const [withPort, withoutPort] = CONFLICTS[reasonBase(reason)] ?? TERMINAL_CONFLICT;
  const hasPort = port !== null && port !== undefined && port !== "";
  return hasPort ? t(withPort, String(port)) : t(withoutPort);
}
