// The overlay's language, read only for its text direction: the overlay shows no text, so its
// page loads none of the text tables.
import { invoke } from "../lib/bridge";
import { commands } from "../lib/commands";
import { LANGUAGE_TABLE, getLanguageDirection, matchLanguageCode } from "../i18n/languages";

let current = "en";

function follow(tag: string | null | undefined): void {
  const code = matchLanguageCode(tag, LANGUAGE_TABLE);
  if (code === null || code === current) return;
  current = code;
  document.documentElement.setAttribute("dir", getLanguageDirection(code));
  document.documentElement.setAttribute("lang", code);
}

/** Follows the stored interface language, else the system locale; answers the language. */
export async function syncOverlayLanguage(): Promise<string> {
  try {
    const result = await commands.getAppSettings();
    if (result.status === "ok" && result.data?.app_language) {
      follow(result.data.app_language);
    } else {
      follow(await invoke<string | null>("plugin:os|locale"));
    }
  } catch (e) {
    console.warn("Failed to sync language from settings:", e);
  }
  return current;
}

/** Back to English (tests). */
export function resetOverlayLanguageForTests(): void {
  current = "en";
}
