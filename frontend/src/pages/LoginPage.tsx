import { useState, type FormEvent } from "react";

import type { PageProps } from "../appRoutes";
import { START_PAGE } from "../appRoutes";
import { OWNER_ACCOUNT, switchAccount } from "../auth/account";
import { BACKEND_ROUTES } from "../backend/routes";
import { responseError } from "../http/client";
import { t } from "../i18n";
import { useRouter } from "../router";
import { useServices } from "../services";
import { errorText } from "../shell";
import { KEYS } from "../storage";
import { usePageReady } from "./common";

interface LoginReply {
  access_token?: unknown;
  refresh_token?: unknown;
  must_change_password?: unknown;
  user?: { id?: unknown; username?: unknown; is_owner?: unknown };
}

export default function LoginPage({ onReady }: PageProps) {
  usePageReady(onReady);
  const s = useServices();
  const router = useRouter();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setBusy(true);
    setProblem(null);
    try {
      const response = await s.http.request(BACKEND_ROUTES.authLogin, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username, password }),
      });
      if (!response.ok) throw new Error(await responseError(response));
      const reply = (await response.json()) as LoginReply;
      if (typeof reply.access_token !== "string") throw new Error(t("The server did not sign you in."));
      const id =
        reply.user?.is_owner === true ? OWNER_ACCOUNT : String(reply.user?.id ?? reply.user?.username ?? username);
      const mustChange = reply.must_change_password === true;
      const next = mustChange ? "/change-password" : START_PAGE;
      const reloading = await switchAccount(
        {
          local: s.local,
          session: s.session,
          shell: s.shell,
          indexedDB: typeof indexedDB === "undefined" ? null : indexedDB,
          reloadAt: (path) => window.location.assign(path),
        },
        id,
        next,
      );
      s.local.set(KEYS.loginMode, "multi");
      s.auth.storeTokens(
        reply.access_token,
        typeof reply.refresh_token === "string" ? reply.refresh_token : null,
        mustChange,
      );
      s.auth.setLoginRequired(true, "multi");
      await s.auth.afterPasswordSignIn();
      if (!reloading) router.navigate(next, { replace: true });
    } catch (error) {
      setProblem(errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const continueAsOwner = async () => {
    setBusy(true);
    setProblem(null);
    if (await s.auth.continueAsDesktopOwner()) router.navigate(START_PAGE, { replace: true });
    else setProblem(s.auth.failure() ?? t("This computer's owner could not be signed in."));
    setBusy(false);
  };

  return (
    <form className="auth-form" data-page="login" onSubmit={submit}>
      <label className="field">
        {t("User name")}
        <input autoComplete="username" value={username} onChange={(e) => setUsername(e.target.value)} required />
      </label>
      <label className="field">
        {t("Password")}
        <input
          type="password"
          autoComplete="current-password"
          data-sensitive
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          required
        />
      </label>
      {problem && (
        <p role="alert" className="problem">
          {problem}
        </p>
      )}
      <div className="actions">
        <button type="submit" disabled={busy}>
          {t("Sign in")}
        </button>
        {s.insideShell && (
          <button type="button" className="secondary" disabled={busy} onClick={() => void continueAsOwner()}>
            {t("Continue as this computer's owner")}
          </button>
        )}
      </div>
    </form>
  );
}
