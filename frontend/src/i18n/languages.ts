// The interface languages and the rules that map a language tag onto them.
import { invoke } from "../lib/bridge";
import { commands } from "../lib/commands";

export interface LanguageRow {
  code: string;
  englishName: string;
  nativeName: string;
  priority: number;
  direction: "ltr" | "rtl";
}

export const LANGUAGE_TABLE: readonly LanguageRow[] = [
  { code: "en", englishName: "English", nativeName: "English", priority: 1, direction: "ltr" },
  {
    code: "zh",
    englishName: "Simplified Chinese",
    nativeName: "简体中文",
    priority: 2,
    direction: "ltr",
  },
  {
    code: "zh-TW",
    englishName: "Traditional Chinese",
    nativeName: "繁體中文",
    priority: 3,
    direction: "ltr",
  },
  { code: "es", englishName: "Spanish", nativeName: "Español", priority: 4, direction: "ltr" },
  { code: "fr", englishName: "French", nativeName: "Français", priority: 5, direction: "ltr" },
  { code: "de", englishName: "German", nativeName: "Deutsch", priority: 6, direction: "ltr" },
  { code: "ja", englishName: "Japanese", nativeName: "日本語", priority: 7, direction: "ltr" },
  { code: "ko", englishName: "Korean", nativeName: "한국어", priority: 8, direction: "ltr" },
  {
    code: "vi",
    englishName: "Vietnamese",
    nativeName: "Tiếng Việt",
    priority: 9,
    direction: "ltr",
  },
  { code: "pl", englishName: "Polish", nativeName: "Polski", priority: 10, direction: "ltr" },
  { code: "it", englishName: "Italian", nativeName: "Italiano", priority: 11, direction: "ltr" },
  { code: "ru", englishName: "Russian", nativeName: "Русский", priority: 12, direction: "ltr" },
  {
    code: "uk",
    englishName: "Ukrainian",
    nativeName: "Українська",
    priority: 13,
    direction: "ltr",
  },
  {
    code: "pt",
    englishName: "Portuguese",
    nativeName: "Português",
    priority: 14,
    direction: "ltr",
  },
  { code: "cs", englishName: "Czech", nativeName: "Čeština", priority: 15, direction: "ltr" },
  { code: "tr", englishName: "Turkish", nativeName: "Türkçe", priority: 16, direction: "ltr" },
  { code: "ar", englishName: "Arabic", nativeName: "العربية", priority: 17, direction: "rtl" },
];

export interface SupportedLanguage {
  code: string;
  englishName: string;
  nativeName: string;
  priority?: number;
}

/** One entry per text table, ordered by priority; tables without a row come last by name. */
export function buildSupportedLanguages(
  codes: readonly string[],
  warn: (message: string) => void = (m) => console.warn(m),
): SupportedLanguage[] {
  const entries = codes.map((code): SupportedLanguage => {
    const row = LANGUAGE_TABLE.find((r) => r.code === code);
    if (row) {
      const { englishName, nativeName, priority } = row;
      return { code, englishName, nativeName, priority };
    }
    warn(`Language "${code}" has a text table but no entry in the language table`);
    return { code, englishName: code, nativeName: code };
  });
  return entries.sort((a, b) => {
    if (a.priority !== undefined && b.priority !== undefined) return a.priority - b.priority;
    if (a.priority !== undefined) return -1;
    if (b.priority !== undefined) return 1;
    return a.englishName.localeCompare(b.englishName);
  });
}

/** Maps a tag onto a language code of `languages`: whole tag first, then its base. */
export function matchLanguageCode(
  tag: string | null | undefined,
  languages: readonly { code: string }[],
): string | null {
  if (!tag) return null;
  const t = tag.toLowerCase();
  const whole = languages.find((l) => l.code.toLowerCase() === t);
  if (whole) return whole.code;
  const base = t.split("-")[0];
  const byBase = languages.find((l) => l.code.toLowerCase() === base);
  return byBase ? byBase.code : null;
}

export function getLanguageDirection(tag: string | null | undefined): "ltr" | "rtl" {
  if (!tag) return "ltr";
  const base = tag.split("-")[0].toLowerCase();
  return LANGUAGE_TABLE.find((r) => r.code === base)?.direction ?? "ltr";
}

export function applyLanguageToDocument(code: string): void {
  if (typeof document === "undefined") return;
  document.documentElement.setAttribute("dir", getLanguageDirection(code));
  document.documentElement.setAttribute("lang", code);
}

/** The stored interface language, else the system locale (null when it has none). */
export async function interfaceLanguageTag(): Promise<string | null> {
  const result = await commands.getAppSettings();
  if (result.status === "ok" && result.data?.app_language) return result.data.app_language;
  return invoke<string | null>("plugin:os|locale");
}
