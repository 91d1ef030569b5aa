import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../lib/bridge";
import { commands } from "../../lib/commands";
import { markContentShown } from "../../lib/contentShown";
import { applyLanguageToDocument, getLanguageDirection } from "../../i18n";
import { useEvent } from "../../hooks/useEvent";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";
import { ToastHost } from "../ui";
import { getOsType } from "../shortcut/keys";
import { AccessibilityPermissionCard } from "../onboarding/AccessibilityPermissionCard";
import { ModelOnboarding } from "../onboarding/ModelOnboarding";
import { PermissionsOnboarding } from "../onboarding/PermissionsOnboarding";
import { checkBoth, isDevIdentifier } from "../onboarding/permissions";
import { AppFooter } from "./AppFooter";
import { Sidebar } from "./Sidebar";
import { screenOf } from "./sections";

export type OnboardingStep = "accessibility" | "model" | "done";

/** The onboarding step a start begins with. Never fails. */
export async function checkOnboarding(): Promise<{ step: OnboardingStep; models: boolean }> {
  try {
    const dev = isDevIdentifier(await invoke("plugin:app|identifier"));
    const r = await commands.hasAnyModelsAvailable();
    if (r.status === "ok" && r.data === true) {
      if (getOsType() === "macos" && !dev) {
        try {
          const p = await checkBoth();
          if (!p.accessibility || !p.microphone) return { step: "accessibility", models: true };
        } catch (e) {
          console.warn("Failed to check permissions:", e);
        }
      }
      return { step: "done", models: true };
    }
    return { step: dev ? "model" : "accessibility", models: false };
  } catch (e) {
    console.error("Failed to check onboarding status:", e);
    return { step: "accessibility", models: false };
  }
}

/** Ctrl (or Cmd) + Shift + D. */
export const isDebugShortcut = (e: KeyboardEvent) =>
  e.shiftKey && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "d";

/** The main window: onboarding until the program can be used, then the sections. */
export function AppShell() {
  const { i18n } = useTranslation();
  const { isLoading, updateSetting, refreshAudioDevices, refreshOutputDevices } = useSettings();
  const [step, setStep] = useState<OnboardingStep | null>(null);
  const [modelsAvailable, setModelsAvailable] = useState(false);
  const [section, setSection] = useState("general");
  const servicesStarted = useRef(false);

  useEffect(() => {
    let alive = true;
    void checkOnboarding().then(({ step, models }) => {
      if (!alive) return;
      setModelsAvailable(models);
      setStep(step);
    });
    return () => {
      alive = false;
    };
  }, []);

  useEvent<string>("navigate-to-section", (id) => setSection(String(id)));

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isDebugShortcut(e)) return;
      e.preventDefault();
      const on = useSettingsStore.getState().settings?.debug_mode ?? false;
      void updateSetting("debug_mode", !on);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [updateSetting]);

  useEffect(() => {
    if (step !== "done" || servicesStarted.current) return;
    servicesStarted.current = true;
    Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]).catch((e) =>
      console.warn("Failed to initialize:", e),
    );
    void refreshAudioDevices();
    void refreshOutputDevices();
  }, [step]);

  useEffect(() => applyLanguageToDocument(i18n.language), [i18n.language]);

  // The content is there once the step is known and, past the onboarding, the settings loaded.
  useEffect(() => {
    if (step !== null && (step !== "done" || !isLoading)) markContentShown();
  }, [step, isLoading]);

  if (step === null) return null;
  if (step === "accessibility") {
    return (
      <>
        <ToastHost />
        <PermissionsOnboarding onComplete={() => setStep(modelsAvailable ? "done" : "model")} />
      </>
    );
  }
  if (step === "model") {
    return (
      <>
        <ToastHost />
        <ModelOnboarding onModelSelected={() => setStep("done")} />
      </>
    );
  }
  const Screen = screenOf(section);
  return (
    <div
      dir={getLanguageDirection(i18n.language)}
      className="flex h-screen cursor-default flex-col select-none"
    >
      <ToastHost />
      <div className="flex min-h-0 flex-1">
        <Sidebar activeSection={section} onSectionChange={setSection} />
        <main className="min-w-0 flex-1 overflow-y-auto">
          <div className="flex flex-col items-center gap-4 p-4">
            <AccessibilityPermissionCard />
            <Screen />
          </div>
        </main>
      </div>
      <AppFooter />
    </div>
  );
}
