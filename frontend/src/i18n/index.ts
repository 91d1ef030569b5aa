// The text service of a page: all text tables, English as the start and fallback language,
// and the language sync with the stored `app_language`.
import i18next, { type i18n as I18n } from "i18next";
import { initReactI18next } from "react-i18next";
import { invoke } from "../lib/bridge";
import { commands } from "../lib/commands";
import { buildSupportedLanguages, getLanguageDirection, matchLanguageCode } from "./languages";

export { getLanguageDirection, matchLanguageCode, LANGUAGE_TABLE } from "./languages";
export type { SupportedLanguage, LanguageRow } from "./languages";

type Table = Record<string, unknown>;

const tables = import.meta.glob<Table>("./locales/*/translation.json", {
  eager: true,
  import: "default",
});

export const resources: Record<string, { translation: Table }> = {};
for (const [path, table] of Object.entries(tables)) {
  const code = /\.\/locales\/([^/]+)\/translation\.json$/.exec(path)?.[1];
  if (code) resources[code] = { translation: table };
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

export function applyLanguageToDocument(code: string): void {
  if (typeof document === "undefined") return;
  document.documentElement.setAttribute("dir", getLanguageDirection(code));
  document.documentElement.setAttribute("lang", code);
}

async function switchTo(tag: string | null | undefined, service: I18n): Promise<void> {
  const code = matchLanguageCode(tag, supportedLanguages);
  if (code !== null && code !== service.language) await service.changeLanguage(code);
}

/** Follows the stored interface language, else the system locale. Never fails. */
export async function syncLanguageFromSettings(service: I18n = textService): Promise<void> {
  try {
    const result = await commands.getAppSettings();
    if (result.status === "ok" && result.data?.app_language) {
      await switchTo(result.data.app_language, service);
      return;
    }
    const locale = await invoke<string | null>("plugin:os|locale");
    await switchTo(locale, service);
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
