// The footer's update control: checks when update checks are on and on request, offers a
// newer version, downloads and installs it with its progress, then restarts.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { listen } from "../../lib/bridge";
import { check, relaunch } from "../../lib/updater";
import { useSettingsStore } from "../../stores/settingsStore";
import { ProgressBar } from "../ui";

const NOTICE_MS = 3000;

export function UpdateChecker({ className = "" }: { className?: string }) {
  const { t } = useTranslation();
  const loaded = useSettingsStore((s) => !s.isLoading && s.settings !== null);
  const enabled = useSettingsStore((s) => s.settings?.update_checks_enabled ?? false);

  const [checking, setChecking] = useState(false);
  const [updateAvailable, setUpdateAvailable] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [upToDateShown, setUpToDateShown] = useState(false);

  const enabledRef = useRef(enabled);
  enabledRef.current = enabled;
  const checkRunning = useRef(false);
  const manual = useRef(false);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const counters = useRef({ received: 0, expected: 0 });

  const cancelNotice = useCallback(() => {
    if (noticeTimer.current !== null) clearTimeout(noticeTimer.current);
    noticeTimer.current = null;
  }, []);

  const runCheck = useCallback(async () => {
    if (!enabledRef.current || checkRunning.current) return;
    checkRunning.current = true;
    setChecking(true);
    try {
      const update = await check();
      // An answer that arrives after checks were switched off changes nothing.
      if (!enabledRef.current) return;
      if (update) {
        setUpdateAvailable(true);
        cancelNotice();
        setUpToDateShown(false);
      } else {
        setUpdateAvailable(false);
        if (manual.current) {
          cancelNotice();
          setUpToDateShown(true);
          noticeTimer.current = setTimeout(() => {
            noticeTimer.current = null;
            setUpToDateShown(false);
          }, NOTICE_MS);
        }
      }
    } catch (error) {
      console.error("Failed to check for updates:", error);
    } finally {
      checkRunning.current = false;
      setChecking(false);
      manual.current = false;
    }
  }, [cancelNotice]);

  const manualCheck = useCallback(() => {
    if (!enabledRef.current) return;
    manual.current = true;
    void runCheck();
  }, [runCheck]);

  useEffect(() => {
    if (!loaded) return;
    if (!enabled) {
      cancelNotice();
      setChecking(false);
      setUpdateAvailable(false);
      setUpToDateShown(false);
      return;
    }
    void runCheck();
    let gone = false;
    let unlisten: (() => void) | null = null;
    listen("check-for-updates", () => manualCheck())
      .then((fn) => (gone ? fn() : (unlisten = fn)))
      .catch((error) => console.error("Failed to listen for update requests:", error));
    return () => {
      gone = true;
      cancelNotice();
      unlisten?.();
    };
  }, [loaded, enabled, runCheck, manualCheck, cancelNotice]);

  useEffect(() => cancelNotice, [cancelNotice]);

  const install = useCallback(async () => {
    if (!enabledRef.current) return;
    setInstalling(true);
    setProgress(0);
    counters.current = { received: 0, expected: 0 };
    try {
      const update = await check();
      if (!update) {
        console.log("No update available during install attempt");
        return;
      }
      await update.downloadAndInstall((step) => {
        if (step.event === "Started") {
          counters.current = { received: 0, expected: step.data.contentLength ?? 0 };
        } else if (step.event === "Progress") {
          counters.current.received += step.data.chunkLength;
          const { received, expected } = counters.current;
          setProgress(expected > 0 ? Math.min(100, Math.round((received / expected) * 100)) : 0);
        }
      });
      await relaunch();
    } catch (error) {
      console.error("Failed to install update:", error);
    } finally {
      // The update stays offered: a failed or empty attempt can be tried again.
      setInstalling(false);
      setProgress(0);
      counters.current = { received: 0, expected: 0 };
    }
  }, []);

  let text: string;
  if (!enabled) text = t("footer.updateCheckingDisabled");
  else if (installing && progress > 0 && progress < 100)
    text = t("footer.downloading", { progress: String(progress).padStart(3, " ") });
  else if (installing && progress >= 100) text = t("footer.installing");
  else if (installing) text = t("footer.preparing");
  else if (checking) text = t("footer.checkingUpdates");
  else if (upToDateShown) text = t("footer.upToDate");
  else if (updateAvailable) text = t("footer.updateAvailableShort");
  else text = t("footer.checkForUpdates");

  const disabled = !enabled || checking || installing;
  const asButton = !disabled && (updateAvailable || !upToDateShown);
  const showBar = installing && progress > 0 && progress < 100;

  return (
    <div className={`flex items-center gap-3 ${className}`} data-testid="update-checker">
      {asButton ? (
        <button
          type="button"
          disabled={disabled}
          onClick={() => (updateAvailable ? void install() : manualCheck())}
          className={`whitespace-pre tabular-nums transition-colors disabled:opacity-50 ${
            updateAvailable
              ? "font-medium text-logo-primary hover:text-logo-primary/80"
              : "text-text/60 hover:text-text/80"
          }`}
        >
          {text}
        </button>
      ) : (
        <span className="whitespace-pre text-text/60 tabular-nums">{text}</span>
      )}
      {showBar && <ProgressBar progress={[{ id: "update", percentage: progress }]} size="large" />}
    </div>
  );
}
