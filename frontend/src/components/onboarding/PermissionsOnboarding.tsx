import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { commands } from "../../lib/commands";
import { useSettingsStore } from "../../stores/settingsStore";
import { CheckIcon, KeyboardIcon, Logotype, MicrophoneIcon, showError } from "../ui";
import { getOsType } from "../shortcut/keys";
import { checkBoth, requestAccessibility, requestMicrophone } from "./permissions";

type Status = "checking" | "needed" | "waiting" | "granted";
type Kind = "accessibility" | "microphone";

export const POLL_MS = 1000;
const MAX_FAILED_POLLS = 3;

async function startInputServices(): Promise<void> {
  try {
    await Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]);
  } catch (e) {
    console.warn("Failed to initialize after permission grant:", e);
  }
}

function loadDeviceLists() {
  const s = useSettingsStore.getState();
  void s.refreshAudioDevices();
  void s.refreshOutputDevices();
}

function Spinner({ size }: { size: string }) {
  return (
    <span
      role="status"
      className={`inline-block ${size} animate-spin rounded-full border-2 border-logo-primary border-t-transparent`}
    />
  );
}

/** Obtains the microphone and accessibility permissions where the system asks for them. */
export function PermissionsOnboarding({ onComplete }: { onComplete: () => void }) {
  const { t } = useTranslation();
  const [mac, setMac] = useState<boolean | null>(null);
  const [status, setStatus] = useState<Record<Kind, Status>>({
    accessibility: "checking",
    microphone: "checking",
  });
  const current = useRef(status);
  current.current = status;
  const poll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  const finish = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const failedPolls = useRef(0);
  const done = useRef(onComplete);
  done.current = onComplete;

  useEffect(() => {
    const isMac = getOsType() === "macos";
    setMac(isMac);
    if (!isMac) {
      done.current();
      return;
    }
    let alive = true;
    void (async () => {
      try {
        const r = await checkBoth();
        if (r.accessibility) await startInputServices();
        if (!alive) return;
        setStatus({
          accessibility: r.accessibility ? "granted" : "needed",
          microphone: r.microphone ? "granted" : "needed",
        });
        if (r.accessibility && r.microphone) {
          loadDeviceLists();
          finish.current = setTimeout(() => done.current(), 300);
        }
      } catch (e) {
        console.error("Failed to check permissions:", e);
        if (!alive) return;
        showError(t("onboarding.permissions.errors.checkFailed"));
        setStatus({ accessibility: "needed", microphone: "needed" });
      }
    })();
    return () => {
      alive = false;
      clearInterval(poll.current);
      clearTimeout(finish.current);
    };
  }, []);

  function stopPolling() {
    clearInterval(poll.current);
    poll.current = undefined;
  }

  async function pollOnce() {
    try {
      const r = await checkBoth();
      failedPolls.current = 0;
      const next = { ...current.current };
      if (r.accessibility && next.accessibility !== "granted") {
        next.accessibility = "granted";
        void startInputServices();
      }
      if (r.microphone && next.microphone !== "granted") next.microphone = "granted";
      setStatus(next);
      if (next.accessibility === "granted" && next.microphone === "granted") {
        stopPolling();
        loadDeviceLists();
        finish.current = setTimeout(() => done.current(), 500);
      }
    } catch (e) {
      console.error("Error checking permissions:", e);
      failedPolls.current += 1;
      if (failedPolls.current >= MAX_FAILED_POLLS) {
        stopPolling();
        showError(t("onboarding.permissions.errors.checkFailed"));
      }
    }
  }

  async function grant(kind: Kind) {
    try {
      await (kind === "accessibility" ? requestAccessibility() : requestMicrophone());
      setStatus((s) => ({ ...s, [kind]: "waiting" }));
      if (!poll.current) poll.current = setInterval(() => void pollOnce(), POLL_MS);
    } catch (e) {
      console.error(`Failed to request ${kind} permission:`, e);
      showError(t("onboarding.permissions.errors.requestFailed"));
    }
  }

  if (mac === null || (status.accessibility === "checking" && status.microphone === "checking")) {
    return (
      <div className="flex h-screen items-center justify-center">
        <Spinner size="h-8 w-8" />
      </div>
    );
  }
  if (status.accessibility === "granted" && status.microphone === "granted") {
    return (
      <div className="flex h-screen flex-col items-center justify-center gap-4">
        <span className="rounded-full bg-emerald-500/20 p-4 text-emerald-500">
          <CheckIcon size={45} />
        </span>
        <p className="text-lg font-medium">{t("onboarding.permissions.allGranted")}</p>
      </div>
    );
  }

  const card = (kind: Kind, icon: ReactNode) => (
    <div className="w-full rounded-lg border border-mid-gray/20 bg-white/5 p-4">
      <div className="flex items-start gap-3">
        <span className="rounded-full bg-logo-primary/20 p-3 text-logo-primary">{icon}</span>
        <div>
          <h3 className="text-sm font-medium">{t(`onboarding.permissions.${kind}.title`)}</h3>
          <p className="text-xs text-mid-gray">{t(`onboarding.permissions.${kind}.description`)}</p>
        </div>
      </div>
      <div className="mt-3 flex justify-end">
        {status[kind] === "granted" ? (
          <span className="flex items-center gap-1 text-sm text-emerald-500">
            <CheckIcon size={16} />
            {t("onboarding.permissions.granted")}
          </span>
        ) : status[kind] === "waiting" ? (
          <span className="flex items-center gap-2 text-sm text-mid-gray">
            <Spinner size="h-4 w-4" />
            {t("onboarding.permissions.waiting")}
          </span>
        ) : (
          <button
            type="button"
            onClick={() => void grant(kind)}
            className="cursor-pointer rounded-md bg-logo-primary px-3 py-1 text-sm font-medium text-white hover:bg-logo-primary/90"
          >
            {t("onboarding.permissions.grant")}
          </button>
        )}
      </div>
    </div>
  );

  return (
    <div className="flex h-screen flex-col items-center gap-6 overflow-y-auto p-6">
      <Logotype width={200} />
      <div className="flex w-full max-w-[28rem] flex-col gap-4">
        <div className="text-center">
          <h1 className="text-lg font-medium">{t("onboarding.permissions.title")}</h1>
          <p className="text-sm text-mid-gray">{t("onboarding.permissions.description")}</p>
        </div>
        {card("microphone", <MicrophoneIcon size={22} />)}
        {card("accessibility", <KeyboardIcon size={22} />)}
        <button
          type="button"
          onClick={() => done.current()}
          className="cursor-pointer self-center text-sm text-mid-gray hover:text-text"
        >
          {t("onboarding.permissions.skip")}
        </button>
      </div>
    </div>
  );
}
