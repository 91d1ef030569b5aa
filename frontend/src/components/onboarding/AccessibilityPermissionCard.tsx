import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../lib/bridge";
import { getOsType } from "../shortcut/keys";
import { checkAccessibility, isDevIdentifier, requestAccessibility } from "./permissions";

type Mode = "request" | "verify" | "granted";

/** On macOS, a reminder above every section while typing into other programs is not allowed. */
export function AccessibilityPermissionCard() {
  const { t } = useTranslation();
  const mac = getOsType() === "macos";
  const [granted, setGranted] = useState(false);
  const [mode, setMode] = useState<Mode>("request");

  useEffect(() => {
    if (!mac) return;
    let alive = true;
    void (async () => {
      try {
        const ok =
          isDevIdentifier(await invoke("plugin:app|identifier")) || (await checkAccessibility());
        if (!alive) return;
        setGranted(ok);
        setMode(ok ? "granted" : "request");
      } catch (e) {
        console.error("Error checking permissions:", e);
      }
    })();
    return () => {
      alive = false;
    };
  }, [mac]);

  if (!mac || granted) return null;

  async function click() {
    if (mode === "request") {
      try {
        await requestAccessibility();
      } catch (e) {
        console.error("Error requesting permissions:", e);
      }
      setMode("verify");
      return;
    }
    try {
      if (await checkAccessibility()) {
        setGranted(true);
        setMode("granted");
      }
    } catch (e) {
      console.error("Error checking permissions:", e);
    }
  }

  const look =
    mode === "request"
      ? "rounded border border-mid-gray/80 bg-mid-gray/10 px-2 py-1 text-sm font-semibold hover:border-logo-primary hover:bg-logo-primary/10"
      : "rounded bg-gray-100 px-3 py-1 font-medium text-gray-800 hover:bg-gray-200";
  return (
    <div className="w-full rounded-lg border border-mid-gray p-4">
      <div className="flex items-center justify-between gap-3">
        <p className="text-sm font-medium">{t("accessibility.permissionsDescription")}</p>
        <button
          type="button"
          onClick={() => void click()}
          className={`min-h-10 cursor-pointer ${look}`}
        >
          {t("accessibility.openSettings")}
        </button>
      </div>
    </div>
  );
}
