// The overlay's language, read only for its text direction: the overlay shows no text, so its
// page loads none of the text tables.
import {
  LANGUAGE_TABLE,
  applyLanguageToDocument,
  interfaceLanguageTag,
  matchLanguageCode,
} from "../i18n/languages";

let current = "en";

/** Follows the stored interface language, else the system locale; answers the language. */
export async function syncOverlayLanguage(): Promise<string> {
  try {
    const code = matchLanguageCode(await interfaceLanguageTag(), LANGUAGE_TABLE);
    if (code !== null && code !== current) {
      current = code;
      applyLanguageToDocument(code);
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
