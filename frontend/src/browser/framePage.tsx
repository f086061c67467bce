import { useEffect, useState } from "react";

import { BACKEND_ROUTES } from "../backend/routes";
import { t } from "../i18n";
import { useServices, type Services } from "../services";
import { errorText } from "../shell";

// A web tab where the shell offers no native views: the backend fetches the
// page and serves it at a single-use address of its own, shown in a frame.
// The frame would share the backend's origin, so it is sandboxed without
// scripts and without that origin: the page can neither run code nor reach
// the backend's API as the page.

export const FRAME_SANDBOX = "";

// The frame's address on the backend: a path there, never another host.
export function frameSource(api: Pick<Services["api"], "url">, src: unknown): string | null {
  if (typeof src !== "string" || !src.startsWith("/") || src.startsWith("//")) return null;
  return api.url(src);
}

export async function requestFrame(s: Pick<Services, "http" | "api">, url: string): Promise<string> {
  const reply = await s.http.json<{ src?: unknown }>(BACKEND_ROUTES.browserFrames, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ url }),
  });
  const src = frameSource(s.api, reply.src);
  if (src === null) throw new Error(t("The server gave no page to show."));
  return src;
}

export function FramePage({ url }: { url: string }) {
  const s = useServices();
  const [frame, setFrame] = useState<{ url: string; src: string | null; problem: string | null } | null>(null);
  useEffect(() => {
    if (!/^https?:\/\//i.test(url)) return;
    let live = true;
    requestFrame(s, url).then(
      (src) => live && setFrame({ url, src, problem: null }),
      (error) => live && setFrame({ url, src: null, problem: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, [s, url]);
  if (!frame || frame.url !== url) return null;
  if (frame.problem !== null)
    return (
      <p role="alert" className="problem">
        {frame.problem}
      </p>
    );
  return (
    <iframe
      className="browser-frame"
      title={url}
      src={frame.src ?? undefined}
      sandbox={FRAME_SANDBOX}
      referrerPolicy="no-referrer"
      style={{ border: 0, width: "100%", height: "100%" }}
    />
  );
}
