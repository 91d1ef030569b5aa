// The text service of a page: all text tables, English as the start and fallback language,
// and the language sync with the stored `app_language`.
import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import {
  applyLanguageToDocument,
  buildSupportedLanguages,
  interfaceLanguageTag,
  matchLanguageCode,
} from "./languages";

export {
  applyLanguageToDocument,
  getLanguageDirection,
  matchLanguageCode,
  LANGUAGE_TABLE,
} from "./languages";
export type { SupportedLanguage, LanguageRow } from "./languages";

type Table = Record<string, unknown>;

// Every table is in the script as its JSON text; a language's table is built from it the first
// time that language is read (English at start, another one when the page switches to it), so a
// page does not hold seventeen trees of texts it never shows.
const tableTexts = import.meta.glob<string>("./locales/*/translation.json", {
  eager: true,
  query: "?raw",
  import: "default",
});

const built = new Map<string, { translation: Table }>();

export const resources: Record<string, { translation: Table }> = {};
for (const [path, text] of Object.entries(tableTexts)) {
  const code = /\.\/locales\/([^/]+)\/translation\.json$/.exec(path)?.[1];
  if (!code) continue;
  Object.defineProperty(resources, code, {
    enumerable: true,
    get() {
      let entry = built.get(code);
      if (!entry) {
        entry = { translation: JSON.parse(text) as Table };
        built.set(code, entry);
      }
      return entry;
    },
  });
}

/** The languages whose tables have been built so far. */
export function builtLanguages(): string[] {
  return [...built.keys()];
}

export const supportedLanguages = buildSupportedLanguages(Object.keys(resources));

/** A text service; `views` makes it the one the page's views render with. */
export function createTextService({ views = false } = {}): I18n {
  const instance = i18next.createInstance();
  if (views) instance.use(initReactI18next);
  void instance.init({
    resources,
    lng: "en",
    fallbackLng: "en",
    ns: ["translation"],
    defaultNS: "translation",
    interpolation: { escapeValue: false },
    react: { useSuspense: false },
    initAsync: false,
    returnNull: false,
  });
  return instance;
}

/** The page's text service, created when the shared module loads. */
export const textService: I18n = createTextService({ views: true });

async function switchTo(tag: string | null | undefined, service: I18n): Promise<void> {
  const code = matchLanguageCode(tag, supportedLanguages);
  if (code !== null && code !== service.language) await service.changeLanguage(code);
}

/** Follows the stored interface language, else the system locale. Never fails. */
export async function syncLanguageFromSettings(service: I18n = textService): Promise<void> {
  try {
    await switchTo(await interfaceLanguageTag(), service);
  } catch (e) {
    console.warn("Failed to sync language from settings:", e);
  }
}

let started = false;

/** Page start: English first, the sync running in the background, the document following. */
export function startTextService(): void {
  if (started) return;
  started = true;
  void syncLanguageFromSettings(textService);
  textService.on("languageChanged", applyLanguageToDocument);
}

startTextService();
