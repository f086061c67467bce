import type { ShellApi } from "./shell";

// Desktop notifications from inside the shell. Each has a key: the same key
// is shown once (the last 200 are remembered), never twice at the same time.

const REMEMBERED_KEYS = 200;
const MAX_BODY = 200;
export const EMPTY_BODY = "Notification update.";

const PATH = /(?:[A-Za-z]:\\|~\/|\/)(?:[^\s/\\]+[/\\])+[^\s/\\]*/g;

// Secrets and personal paths never reach the notification centre.
export function cleanNotificationBody(body: string): string {
  let text = body
    .replace(/\bhf_[A-Za-z0-9]{8,}/g, "hf_[redacted]")
    .replace(/\bghp_[A-Za-z0-9]{8,}/g, "ghp_[redacted]")
    .replace(/\bgithub_pat_[A-Za-z0-9_]{8,}/g, "github_pat_[redacted]")
    .replace(/\bsk-[A-Za-z0-9_-]{8,}/g, "sk-[redacted]")
    .replace(PATH, "[path]")
    .replace(/\s+/g, " ")
    .trim();
  if (text === "") text = EMPTY_BODY;
  const chars = Array.from(text);
  return chars.length > MAX_BODY ? `${chars.slice(0, MAX_BODY - 1).join("")}…` : text;
}

export interface NotifyRequest {
  key: string;
  title: string;
  body: string;
  // Whether an undecided permission may be asked for now.
  mayAskPermission?: boolean;
}

export class Notifier {
  private readonly recent: string[] = [];
  private readonly sending = new Set<string>();

  constructor(
    private readonly shell: ShellApi | null,
    private readonly pagePermission: () => NotificationPermission | null = () =>
      typeof Notification === "undefined" ? null : Notification.permission,
  ) {}

  private async permitted(mayAsk: boolean): Promise<boolean> {
    if (this.pagePermission() === "granted") return true;
    const granted = await this.shell!.invoke<boolean | null>("plugin:notification|is_permission_granted");
    if (granted === true) return true;
    if (granted === false || !mayAsk) return false;
    const answer = await this.shell!.invoke<string>("plugin:notification|request_permission");
    return answer === "granted";
  }

  async notify(request: NotifyRequest): Promise<boolean> {
    if (!this.shell) return false;
    const { key } = request;
    if (this.recent.includes(key) || this.sending.has(key)) return false;
    this.sending.add(key);
    try {
      if (!(await this.permitted(request.mayAskPermission === true))) return false;
      await this.shell.invoke("plugin:notification|notify", {
        title: request.title,
        body: cleanNotificationBody(request.body),
      });
      this.recent.push(key);
      if (this.recent.length > REMEMBERED_KEYS) this.recent.shift();
      return true;
    } catch {
      return false;
    } finally {
      this.sending.delete(key);
    }
  }
}
