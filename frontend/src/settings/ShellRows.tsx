import { useEffect, useState } from "react";

import { t } from "../i18n";
import { errorText, type ShellApi } from "../shell";

interface RowSpec {
  label: string;
  get: string;
  set: string;
  saveErrorKey: string;
  // A row whose value the shell cannot tell is hidden rather than disabled.
  hideWhenMissing: boolean;
}

export const STARTUP_ROWS: RowSpec[] = [
  {
    label: "settings.general.startup.launchAtLogin",
    get: "get_launch_at_login",
    set: "set_launch_at_login",
    saveErrorKey: "settings.general.startup.saveError",
    hideWhenMissing: false,
  },
  {
    label: "settings.general.startup.closeToTray",
    get: "get_close_to_tray",
    set: "set_close_to_tray",
    saveErrorKey: "settings.general.startup.closeToTraySaveError",
    hideWhenMissing: true,
  },
  {
    label: "settings.general.startup.menuBarIcon",
    get: "get_tray_icon_visible",
    set: "set_tray_icon_visible",
    saveErrorKey: "settings.general.startup.menuBarIconSaveError",
    hideWhenMissing: true,
  },
];

function ShellSwitch({ shell, spec }: { shell: ShellApi; spec: RowSpec }) {
  const [value, setValue] = useState<boolean | null | undefined>(undefined);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    shell
      .invoke<boolean | null>(spec.get)
      .then((v) => live && setValue(typeof v === "boolean" ? v : null))
      .catch(() => {
        if (!live) return;
        setValue(null);
        setError(t("settings.general.startup.loadError"));
      });
    return () => {
      live = false;
    };
  }, [shell, spec.get]);

  if (value === null && spec.hideWhenMissing) return null;
  const change = async (enabled: boolean) => {
    setSaving(true);
    setError(null);
    try {
      const reply = await shell.invoke<boolean | null>(spec.set, { enabled });
      setValue(typeof reply === "boolean" ? reply : enabled);
    } catch (e) {
      setError(errorText(e) || t(spec.saveErrorKey));
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="setting-row" data-row={spec.get}>
      <label>
        <input
          type="checkbox"
          role="switch"
          checked={value === true}
          disabled={saving || value === null || value === undefined}
          onChange={(e) => void change(e.target.checked)}
        />
        {t(spec.label)}
      </label>
      {error && <p className="problem">{error}</p>}
    </div>
  );
}

export function StartupRows({ shell }: { shell: ShellApi }) {
  return (
    <section>
      <h3>{t("settings.general.startup.title")}</h3>
      {STARTUP_ROWS.map((spec) => (
        <ShellSwitch key={spec.get} shell={shell} spec={spec} />
      ))}
    </section>
  );
}

export interface GpuRenderingStatus {
  setting: "auto" | "on" | "off";
  configurable: boolean;
  envOverride: string | null;
  fallbackActive: boolean;
  oldWebkitWarning: string | null;
  oldDriverWarning: string | null;
  restartRequired: boolean;
}

const GPU_CHOICES = [
  ["auto", "Automatic"],
  ["on", "On"],
  ["off", "Off"],
] as const;

export function GpuRenderingRow({ shell }: { shell: ShellApi }) {
  const [status, setStatus] = useState<GpuRenderingStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [restarting, setRestarting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    shell
      .invoke<GpuRenderingStatus>("get_gpu_rendering")
      .then((s) => live && setStatus(s))
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [shell]);

  const save = async (value: string) => {
    setSaving(true);
    setError(null);
    try {
      setStatus(await shell.invoke<GpuRenderingStatus>("set_gpu_rendering", { value }));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const restart = async () => {
    setRestarting(true);
    setError(null);
    try {
      await shell.invoke("relaunch_to_apply_gpu_rendering");
    } catch (e) {
      setError(errorText(e));
      setRestarting(false);
    }
  };

  const disabled = !status || !status.configurable || saving || restarting;
  const notes: React.ReactNode[] = [];
  if (status && !status.configurable) {
    notes.push(<p key="platform">{t("GPU rendering is chosen by this platform.")}</p>);
  } else if (status) {
    if (status.envOverride)
      notes.push(<p key="env">{t("The environment variable {0} overrides this setting.", status.envOverride)}</p>);
    if (status.fallbackActive)
      notes.push(
        <p key="fallback">
          {t("Zelvo switched GPU rendering off after a crash.")}{" "}
          <button type="button" className="link" disabled={saving} onClick={() => void save(status.setting)}>
            {t("Try again")}
          </button>
        </p>,
      );
    if (status.setting === "on" && status.oldWebkitWarning)
      notes.push(
        <p key="webkit">{t("WebKitGTK {0} may draw incorrectly with GPU rendering.", status.oldWebkitWarning)}</p>,
      );
    if (status.setting === "on" && status.oldDriverWarning)
      notes.push(
        <p key="driver">
          {t("Graphics driver {0} may draw incorrectly with GPU rendering.", status.oldDriverWarning)}
        </p>,
      );
    if (status.restartRequired)
      notes.push(
        <p key="restart">
          {t("Restart Zelvo to apply this setting.")}{" "}
          <button type="button" className="link" disabled={restarting} onClick={() => void restart()}>
            {t("Restart now")}
          </button>
        </p>,
      );
  }

  return (
    <fieldset className="setting-row" data-row="gpu-rendering">
      <legend>{t("GPU rendering")}</legend>
      {GPU_CHOICES.map(([value, label]) => (
        <label key={value} className="choice">
          <input
            type="radio"
            name="gpu-rendering"
            value={value}
            checked={status?.setting === value}
            disabled={disabled}
            onChange={() => void save(value)}
          />
          {t(label)}
        </label>
      ))}
      <div className="notes muted">{notes}</div>
      {error && <p className="problem">{error}</p>}
    </fieldset>
  );
}
