import { useState, type FormEvent } from "react";

import type { PageProps } from "../appRoutes";
import { START_PAGE } from "../appRoutes";
import { BACKEND_ROUTES } from "../backend/routes";
import { responseError } from "../http/client";
import { t } from "../i18n";
import { useRouter } from "../router";
import { useServices } from "../services";
import { errorText } from "../shell";
import { usePageReady } from "./common";

export const MIN_PASSWORD_LENGTH = 8;

export default function ChangePasswordPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const { http, auth } = useServices();
  const router = useRouter();
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (next.length < MIN_PASSWORD_LENGTH) return setProblem(t("Use at least {0} characters.", MIN_PASSWORD_LENGTH));
    if (next !== repeat) return setProblem(t("The new passwords differ."));
    setBusy(true);
    setProblem(null);
    try {
      const response = await http.request(BACKEND_ROUTES.authChangePassword, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ current_password: current, new_password: next }),
      });
      if (!response.ok) throw new Error(await responseError(response));
      const reply = (await response.json().catch(() => ({}))) as { access_token?: unknown; refresh_token?: unknown };
      const access = typeof reply.access_token === "string" ? reply.access_token : auth.accessToken();
      if (access) auth.storeTokens(access, typeof reply.refresh_token === "string" ? reply.refresh_token : null, false);
      router.navigate(START_PAGE, { replace: true });
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const password = (label: string, value: string, set: (v: string) => void, auto: string) => (
    <label className="field">
      {t(label)}
      <input
        type="password"
        data-sensitive
        autoComplete={auto}
        value={value}
        onChange={(e) => set(e.target.value)}
        required
      />
    </label>
  );
  return (
    <form className="auth-form" data-page="change-password" onSubmit={submit}>
      {password("Current password", current, setCurrent, "current-password")}
      {password("New password", next, setNext, "new-password")}
      {password("Repeat the new password", repeat, setRepeat, "new-password")}
      {problem && (
        <p role="alert" className="problem">
          {problem}
        </p>
      )}
      <button type="submit" disabled={busy}>
        {t("Change password")}
      </button>
    </form>
  );
}
