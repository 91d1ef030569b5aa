import { useEffect, useState } from "react";
import { Trans, useTranslation } from "react-i18next";
import { useSettings } from "../../stores/settingsStore";
import { CrossIcon } from "../ui";

export const FIRST_USE_KEY = "velmo_first_use_dismissed";

function readDismissed(): boolean {
  try {
    return window.localStorage.getItem(FIRST_USE_KEY) === "true";
  } catch {
    return false;
  }
}

/** A one-line hint for new users, until they close it. */
export function FirstUseBanner() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const [dismissed, setDismissed] = useState(true);
  useEffect(() => setDismissed(readDismissed()), []);
  if (dismissed) return null;
  const shortcut = settings?.bindings?.transcribe?.current_binding || "Ctrl + Space";
  return (
    <div className="flex w-full items-center justify-between gap-3 rounded-lg border border-logo-primary/20 bg-logo-primary/10 px-3 py-2">
      <p className="text-xs text-logo-primary">
        <Trans
          i18nKey="firstUse.banner"
          values={{ shortcut }}
          components={{
            shortcut: (
              <kbd className="rounded bg-logo-primary/20 px-1.5 py-0.5 font-sans font-semibold" />
            ),
          }}
        />
      </p>
      <button
        type="button"
        aria-label={t("firstUse.dismiss")}
        onClick={() => {
          try {
            window.localStorage.setItem(FIRST_USE_KEY, "true");
          } catch (e) {
            console.warn("Failed to store the banner choice:", e);
          }
          setDismissed(true);
        }}
        className="shrink-0 cursor-pointer text-logo-primary/60 hover:text-logo-primary"
      >
        <CrossIcon size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
