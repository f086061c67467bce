import { useState } from "react";

import { collectDiagnostics, copyText, type SupportSnapshot } from "../diagnostics/report";
import { t } from "../i18n";
import { useServices } from "../services";

// The copy-diagnostics button: the report goes to the clipboard, or, when
// that fails, into a box the user can copy from.
export function CopyDiagnostics({ snapshot }: { snapshot: () => SupportSnapshot }) {
  const { shell } = useServices();
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const [manual, setManual] = useState<{ message: string; report: string } | null>(null);

  const copy = async () => {
    setBusy(true);
    setCopied(false);
    setManual(null);
    const report = await collectDiagnostics(shell, snapshot());
    try {
      if (await copyText(shell, report)) setCopied(true);
      else setManual({ message: t("desktopStartup.diagnostics.clipboardFailed"), report });
    } catch {
      setManual({ message: t("desktopStartup.diagnostics.copyFailed"), report });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="diagnostics">
      <button type="button" className="secondary" onClick={copy} disabled={busy}>
        {t("desktopStartup.copyDiagnostics")}
      </button>
      {copied && <p className="muted">{t("desktopStartup.diagnostics.copied")}</p>}
      {manual && (
        <>
          <p role="alert">{manual.message}</p>
          <textarea readOnly value={manual.report} rows={8} aria-label={t("Diagnostics report")} />
        </>
      )}
    </div>
  );
}
