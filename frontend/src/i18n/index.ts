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

// English, the start and fallback language, is in the script as its JSON text and parsed at
// start. Every other table is a chunk of its own, fetched and parsed the first time its language
// is used (the text service asks for it when it changes to that language), so a page neither
// loads nor holds sixteen tables of texts it never shows.
const englishText = import.meta.glob<string>("./locales/en/translation.json", {
  eager: true,
  query: "?raw",
  import: "default",
});
const tableFiles = import.meta.glob<string>(
  ["./locales/*/translation.json", "!./locales/en/translation.json"],
  { query: "?raw", import: "default" },
);

const codeOf = (path: string) => /\.\/locales\/([^/]+)\/translation\.json$/.exec(path)?.[1];

const loaders = new Map<string, () => Promise<string>>();
for (const [path, load] of Object.entries(tableFiles)) {
  const code = codeOf(path);
  if (code) loaders.set(code, load);
}

const tables = new Map<string, Table>();
for (const [path, text] of Object.entries(englishText)) {
  const code = codeOf(path);
  if (code) tables.set(code, JSON.parse(text) as Table);
}
const pending = new Map<string, Promise<Table>>();

/** The languages that have a text table. */
export const tableCodes: readonly string[] = [...tables.keys(), ...loaders.keys()].sort();

/** A language's table: fetched and parsed once, the first time it is asked for. */
export function loadTable(code: string): Promise<Table> {
  const table = tables.get(code);
  if (table) return Promise.resolve(table);
  let loading = pending.get(code);
  if (!loading) {
    const load = loaders.get(code);
    if (!load) return Promise.reject(new Error(`No text table for "${code}"`));
    loading = load().then(
      (text) => {
        const parsed = JSON.parse(text) as Table;
        tables.set(code, parsed);
        pending.delete(code);
        return parsed;
      },
      (e: unknown) => {
        pending.delete(code);
        throw e;
      },
    );
    pending.set(code, loading);
  }
  return loading;
}

/** The languages whose tables are in memory so far. */
export function builtLanguages(): string[] {
  return [...tables.keys()];
}

export const supportedLanguages = buildSupportedLanguages(tableCodes);

// The text service's source of the tables it does not have yet.
const tableBackend = {
  type: "backend" as const,
  init() {},
  read(language: string, _namespace: string, done: (e: unknown, table?: Table) => void) {
    loadTable(language).then(
      (table) => done(null, table),
      (e: unknown) => done(e),
    );
  },
};

/** A text service; `views` makes it the one the page's views render with. */
export function createTextService({ views = false } = {}): I18n {
  const instance = i18next.createInstance();
  instance.use(tableBackend);
  if (views) instance.use(initReactI18next);
  void instance.init({
    resources: Object.fromEntries([...tables].map(([code, t]) => [code, { translation: t }])),
    partialBundledLanguages: true,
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
