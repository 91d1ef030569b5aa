// What the main page does from its start, whether or not its window is shown yet: the
// onboarding check, past it the input services, and the tray's requests kept until the views
// that answer them are built.
import { holdEvents, invoke } from "../../lib/bridge";
import { commands } from "../../lib/commands";
import { useSettingsStore } from "../../stores/settingsStore";
import { checkBoth, isDevIdentifier } from "../onboarding/permissions";
import { getOsType } from "../shortcut/keys";

export type OnboardingStep = "accessibility" | "model" | "done";

/** The onboarding step a start begins with. Never fails. */
export async function checkOnboarding(): Promise<{ step: OnboardingStep; models: boolean }> {
  try {
    // Both asked at once: the page waits for one round trip, not two.
    const [identifier, r] = await Promise.all([
      invoke("plugin:app|identifier"),
      commands.hasAnyModelsAvailable(),
    ]);
    const dev = isDevIdentifier(identifier);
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

/** The tray's requests to the main page, kept until the views that answer them are built. */
export const SHELL_REQUESTS = ["navigate-to-section", "check-for-updates"] as const;

let early: Promise<{ step: OnboardingStep; models: boolean }> | null = null;
let servicesStarted = false;

/** The input services and the device lists, once a page, when the program can be used. */
export function startInputServices(): void {
  if (servicesStarted) return;
  servicesStarted = true;
  Promise.all([commands.initializeInputSimulator(), commands.initializeShortcuts()]).catch((e) =>
    console.warn("Failed to initialize:", e),
  );
  const { refreshAudioDevices, refreshOutputDevices } = useSettingsStore.getState();
  void refreshAudioDevices();
  void refreshOutputDevices();
}

/**
 * What the main page does from its start, whether or not its window is shown yet: it keeps the
 * tray's requests, checks the onboarding (the first shell to mount takes that answer, later
 * ones ask anew) and, past it, starts the input services.
 */
export function startMainPage(): void {
  holdEvents(SHELL_REQUESTS).catch((e) => console.warn("Failed to listen to the tray:", e));
  early ??= checkOnboarding();
  void early.then(({ step }) => {
    if (step === "done") startInputServices();
  });
}

/** Test hook: a page that has not started. */
export function resetShellForTests(): void {
  early = null;
  servicesStarted = false;
}

/** The answer of the check started with the page, or, once that one is taken, a new check. */
export function takeOnboardingCheck(): Promise<{ step: OnboardingStep; models: boolean }> {
  const pending = early ?? checkOnboarding();
  early = null;
  return pending;
}
