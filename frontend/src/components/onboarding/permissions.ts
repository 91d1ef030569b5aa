// The system permission checks and requests that exist on macOS only.
import { invoke } from "../../lib/bridge";

const call = (name: string) => invoke<boolean>(`plugin:macos-permissions|${name}`);

export const checkAccessibility = () => call("check_accessibility_permission");
export const checkMicrophone = () => call("check_microphone_permission");
export const requestAccessibility = () => call("request_accessibility_permission");
export const requestMicrophone = () => call("request_microphone_permission");

/** Both checks together. */
export async function checkBoth(): Promise<{ accessibility: boolean; microphone: boolean }> {
  const [accessibility, microphone] = await Promise.all([checkAccessibility(), checkMicrophone()]);
  return { accessibility: accessibility === true, microphone: microphone === true };
}

/** A development build: onboarding skips the permission steps. */
export const isDevIdentifier = (id: unknown) => typeof id === "string" && id.endsWith(".dev");
