import { useEffect, useLayoutEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { markContentShown } from "../../lib/contentShown";
import { applyLanguageToDocument, getLanguageDirection } from "../../i18n";
import { useEvent } from "../../hooks/useEvent";
import { useSettings, useSettingsStore } from "../../stores/settingsStore";
import { ToastHost } from "../ui";
import { AccessibilityPermissionCard } from "../onboarding/AccessibilityPermissionCard";
import { ModelOnboarding } from "../onboarding/ModelOnboarding";
import { PermissionsOnboarding } from "../onboarding/PermissionsOnboarding";
import { AppFooter } from "./AppFooter";
import { Sidebar } from "./Sidebar";
import { startInputServices, takeOnboardingCheck, type OnboardingStep } from "./pageStart";
import { screenOf } from "./sections";

/** Ctrl (or Cmd) + Shift + D. */
export const isDebugShortcut = (e: KeyboardEvent) =>
  e.shiftKey && (e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "d";

/** The main window: onboarding until the program can be used, then the sections. */
export function AppShell() {
  const { i18n } = useTranslation();
  const { isLoading, updateSetting } = useSettings();
  const [step, setStep] = useState<OnboardingStep | null>(null);
  const [modelsAvailable, setModelsAvailable] = useState(false);
  const [section, setSection] = useState("general");

  useEffect(() => {
    let alive = true;
    void takeOnboardingCheck().then(({ step, models }) => {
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
    if (step === "done") startInputServices();
  }, [step]);

  useEffect(() => applyLanguageToDocument(i18n.language), [i18n.language]);

  // The content is there once the step is known and, past the onboarding, the settings loaded;
  // it is marked as it is written into the document, before the frame that draws it.
  useLayoutEffect(() => {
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
