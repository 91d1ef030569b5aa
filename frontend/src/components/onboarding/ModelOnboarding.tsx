import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import appIcon from "../../assets/128x128.png";
import { commands } from "../../lib/commands";
import type { HardwareProfile } from "../../lib/types";
import { useModelStore } from "../../stores/modelStore";
import {
  LOW_RAM_MB,
  chooseOnboardingModel,
  classifyHardware,
  type HardwareTier,
} from "./modelChoice";

export const MAX_ATTEMPTS = 3;
export const RETRY_PAUSE_MS = 2000;
export const MESSAGE_PERIOD_MS = 4000;
export const MESSAGE_COUNT = 20;

const SWITCH_PREFIX = "Failed to switch to model: ";

/** Chooses a first speech model for this machine, downloads it and makes it the active one. */
export function ModelOnboarding({ onModelSelected }: { onModelSelected: () => void }) {
  const { t } = useTranslation();
  const models = useModelStore((s) => s.models);
  const listLoading = useModelStore((s) => s.loading);
  const downloadingModels = useModelStore((s) => s.downloadingModels);
  const extractingModels = useModelStore((s) => s.extractingModels);
  const downloadProgress = useModelStore((s) => s.downloadProgress);

  const [tier, setTier] = useState<HardwareTier | null>(null);
  const [profile, setProfile] = useState<HardwareProfile | null>(null);
  const [language, setLanguage] = useState<string | null>(null);
  const [downloading, setDownloading] = useState(false);
  // The download call has answered with success.
  const [fetched, setFetched] = useState(false);
  const [pausing, setPausing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [messageIndex, setMessageIndex] = useState(0);
  // The model being installed: fixed by the first attempt, so later list reloads cannot
  // switch to another one half-way.
  const [targetId, setTargetId] = useState<string | null>(null);

  const failures = useRef(0);
  // An attempt is under way (set at once, so a second effect run cannot start another).
  const busy = useRef(false);
  const selecting = useRef(false);
  const alive = useRef(true);
  const pauseTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    alive.current = true;
    commands.detectHardware().then(
      (p) => {
        if (!alive.current) return;
        setProfile(p);
        setTier(classifyHardware(p));
      },
      (e) => {
        console.warn("Failed to detect hardware:", e);
        if (alive.current) setTier("low");
      },
    );
    commands.getAppSettings().then(
      (r) => {
        if (!alive.current) return;
        const lang = r.status === "ok" ? r.data?.selected_language : undefined;
        setLanguage(typeof lang === "string" ? lang : "");
      },
      () => alive.current && setLanguage(""),
    );
    const rotate = setInterval(
      () => setMessageIndex((i) => (i + 1) % MESSAGE_COUNT),
      MESSAGE_PERIOD_MS,
    );
    return () => {
      alive.current = false;
      clearInterval(rotate);
      clearTimeout(pauseTimer.current);
    };
  }, []);

  const chosen =
    tier !== null && language !== null ? chooseOnboardingModel(tier, language, models) : undefined;
  const target = targetId !== null ? models.find((m) => m.id === targetId) : chosen;
  const nothingToInstall = tier !== null && language !== null && !listLoading && !target;

  async function select(id: string) {
    selecting.current = true;
    const ok = await useModelStore.getState().selectModel(id);
    selecting.current = false;
    if (!alive.current) return;
    if (!ok) busy.current = false;
    if (ok) {
      onModelSelected();
      return;
    }
    // The download is there but the model would not load: say so, and let the user try again.
    const why = useModelStore.getState().error ?? "";
    setDownloading(false);
    setError(
      t("onboarding.errors.selectModel", {
        error: why.startsWith(SWITCH_PREFIX) ? why.slice(SWITCH_PREFIX.length) : why,
      }),
    );
  }

  async function attempt(id: string, downloaded: boolean) {
    busy.current = true;
    setTargetId(id);
    if (downloaded) {
      await select(id);
      return;
    }
    setDownloading(true);
    setFetched(false);
    setError(null);
    const ok = await useModelStore.getState().downloadModel(id);
    if (!alive.current) return;
    if (ok) {
      setFetched(true);
      return;
    }
    busy.current = false;
    setDownloading(false);
    if (failures.current < MAX_ATTEMPTS - 1) {
      failures.current += 1;
      setPausing(true);
      pauseTimer.current = setTimeout(() => setPausing(false), RETRY_PAUSE_MS);
    } else {
      setError(t("onboarding.downloadFailedRetry"));
    }
  }

  // An attempt starts by itself whenever nothing runs, nothing pauses and nothing failed.
  useEffect(() => {
    if (downloading || pausing || error !== null || !target || busy.current) return;
    void attempt(target.id, target.is_downloaded);
    // Only the conditions above start an attempt.
  }, [downloading, pausing, error, target?.id]);

  // Once the download has ended, the model list says when the model is in place.
  const targetReady =
    !!target &&
    target.is_downloaded &&
    !(target.id in downloadingModels) &&
    !(target.id in extractingModels);
  useEffect(() => {
    if (downloading && fetched && targetReady && !selecting.current) void select(target!.id);
  }, [downloading, fetched, targetReady]);

  function retry() {
    setError(null);
    failures.current = 0;
    setDownloading(false);
    if (nothingToInstall) void useModelStore.getState().loadModels();
  }

  const id = target?.id ?? "";
  const progress = downloadProgress[id];
  const extracting = id in extractingModels;
  const fill = extracting ? 100 : (progress?.percentage ?? 0);
  let status: string;
  if (pausing) status = t("onboarding.retrying");
  else if (extracting) status = t("onboarding.extracting");
  else if (progress) status = `${t("onboarding.installing")} ${Math.round(progress.percentage)}%`;
  else status = t("onboarding.preparing");
  const shownError = error ?? (nothingToInstall ? t("modelSelector.noModelsAvailable") : null);

  return (
    <div className="flex h-screen w-full flex-col items-center justify-center gap-6 select-none">
      <img src={appIcon} width={96} height={96} alt="Velmo" className="h-24 w-24" />
      <div className="flex w-[20rem] flex-col gap-3">
        {profile && profile.total_ram_mb < LOW_RAM_MB && (
          <p className="text-center text-xs text-yellow-600 dark:text-yellow-400">
            {t("onboarding.lowRamWarning")}
          </p>
        )}
        {shownError !== null ? (
          <div className="flex flex-col items-center gap-3">
            <p role="alert" className="text-center text-sm text-red-600 dark:text-red-400">
              {shownError}
            </p>
            <button
              type="button"
              onClick={retry}
              className="cursor-pointer rounded-md bg-logo-primary px-4 py-1.5 text-sm font-medium text-white hover:bg-logo-primary/90"
            >
              {t("onboarding.retry")}
            </button>
          </div>
        ) : (
          <>
            <div className="h-2 w-full overflow-hidden rounded-full bg-mid-gray/20">
              <div
                data-testid="onboarding-fill"
                className="h-full rounded-full bg-logo-primary transition-[width] duration-300"
                style={{ width: `${fill}%` }}
              />
            </div>
            <p className="text-center text-sm font-medium text-text/70">{status}</p>
            {(progress || extracting) && (
              <p className="text-center text-xs text-text/40 italic">
                {t(`onboarding.funMessages.${messageIndex}`)}
              </p>
            )}
          </>
        )}
      </div>
    </div>
  );
}
