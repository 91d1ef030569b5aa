import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getLanguageDirection } from "../../i18n";
import { commands, type CommandResult } from "../../lib/commands";
import { useSettings } from "../../stores/settingsStore";
import { LoaderIcon, SettingsGroup, ToggleSwitch, TrashIcon, showError } from "../ui";

type Pair = [string, string];

/** "Français → English"; pairs whose code names both languages ("en-fr") keep their name. */
export const pairLabel = ([code, name]: Pair) => (code.includes("-") ? name : `${name} → English`);

/** The language the list starts with for a page language: its base code when listed, else French. */
export function defaultSource(pageLanguage: string, pairs: readonly Pair[]): string {
  const base = pageLanguage.split("-")[0].split("_")[0];
  return pairs.some(([code]) => code === base) ? base : "fr";
}

// A label read left to right also in a right-to-left page, so its arrow keeps its meaning
// (an option holds text only, hence the isolate characters).
const ltr = (label: string) => `\u2066${label}\u2069`;

const errorOf = (r: CommandResult<unknown>) => (r.status === "error" ? String(r.error) : null);

/** Translation of dictated text into English, and the local model it needs. */
export function LiveTranslationScreen() {
  const { t, i18n } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const [languages, setLanguages] = useState<Pair[]>([]);
  const [source, setSource] = useState("fr");
  // The language of the model in memory, or null when none is loaded as far as we know.
  const [loaded, setLoaded] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const alive = useRef(true);
  const enabled = settings?.translate_to_english ?? false;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The list shows the language whose model is in memory; otherwise it follows the page.
  const loadedRef = useRef<string | null>(null);
  loadedRef.current = loaded;
  useEffect(() => {
    let live = true;
    commands.getSupportedTranslationLanguages().then(
      (pairs) => {
        if (!live || !Array.isArray(pairs)) return;
        setLanguages(pairs);
        const inMemory = loadedRef.current;
        setSource(
          inMemory && pairs.some(([c]) => c === inMemory)
            ? inMemory
            : defaultSource(i18n.language, pairs),
        );
      },
      (e) => console.error("Failed to get translation languages:", e),
    );
    return () => {
      live = false;
    };
  }, [i18n.language]);

  useEffect(() => {
    void (async () => {
      try {
        if (!(await commands.isTranslationModelLoaded())) return;
        const lang = await commands.getTranslationLanguage();
        if (!alive.current) return;
        setLoaded(typeof lang === "string" ? lang : "");
        if (typeof lang === "string" && lang !== "") setSource(lang);
      } catch (e) {
        console.error("Failed to get the translation model state:", e);
      }
    })();
  }, []);

  /** Loads the model of `lang`; true when it is ready. */
  async function load(lang: string): Promise<boolean> {
    try {
      const failure = errorOf(await commands.loadTranslationModel(lang));
      if (!alive.current) return false;
      if (failure === null) {
        setLoaded(lang);
        return true;
      }
      setError(failure);
    } catch (e) {
      if (alive.current) setError(String(e));
    }
    return false;
  }

  async function toggle(on: boolean) {
    void updateSetting("translate_to_english", on);
    if (on && loaded === null) {
      setLoading(true);
      setError(null);
      await load(source);
      if (alive.current) setLoading(false);
    } else if (!on && loaded !== null) {
      try {
        await commands.unloadTranslationModel();
      } catch (e) {
        console.error("Failed to unload translation model:", e);
      }
      if (alive.current) setLoaded(null);
    }
  }

  async function choose(lang: string) {
    setSource(lang);
    if (!enabled || loaded === null) return;
    setLoading(true);
    setError(null);
    try {
      await commands.unloadTranslationModel();
    } catch (e) {
      console.error("Failed to unload translation model:", e);
    }
    if (alive.current) setLoaded(null);
    await load(lang);
    if (alive.current) setLoading(false);
  }

  async function remove() {
    // The model in memory is the one deleted, whatever the list shows now.
    const lang = loaded || source;
    setDeleting(true);
    void updateSetting("translate_to_english", false);
    let failure: string | null;
    try {
      failure = errorOf(await commands.deleteTranslationModel(lang));
    } catch (e) {
      failure = String(e);
    }
    if (!alive.current) return;
    setDeleting(false);
    if (failure === null) setLoaded(null);
    else showError(t("translation.deleteError", { error: failure }));
  }

  const loadedPair = languages.find(([code]) => code === loaded);
  const rtl = getLanguageDirection(i18n.language) === "rtl";
  return (
    <div className="flex flex-col gap-6">
      <SettingsGroup title={t("translation.title")}>
        <ToggleSwitch
          checked={enabled}
          onChange={(v) => void toggle(v)}
          isUpdating={isUpdating("translate_to_english") || loading}
          label={t("translation.enable")}
          description={t("translation.enableDescription")}
          descriptionMode="inline"
        />
      </SettingsGroup>
      {enabled && (
        <SettingsGroup title={t("translation.languageTitle")}>
          <div className="flex flex-col gap-3 px-4 py-2">
            <select
              value={source}
              disabled={loading}
              aria-label={t("translation.languageTitle")}
              onChange={(e) => void choose(e.target.value)}
              className="w-full rounded-lg border border-mid-gray/30 bg-background px-3 py-2 text-sm text-text focus:border-logo-primary focus:outline-none"
            >
              {languages.map((p) => (
                <option key={p[0]} value={p[0]}>
                  {rtl ? ltr(pairLabel(p)) : pairLabel(p)}
                </option>
              ))}
            </select>
            {loading && (
              <p className="flex items-center text-xs text-logo-primary">
                <LoaderIcon size={14} className="animate-spin" aria-hidden="true" />
                <span className="ms-2">{t("translation.loading")}</span>
              </p>
            )}
            {loaded !== null && !loading && (
              <div className="flex items-center justify-between">
                <span className="text-xs text-green-400">
                  {t("translation.modelReady")}
                  {loadedPair && <bdi dir="ltr">{` · ${pairLabel(loadedPair)}`}</bdi>}
                </span>
                <button
                  type="button"
                  disabled={deleting}
                  onClick={() => void remove()}
                  className="flex cursor-pointer items-center gap-1.5 text-xs text-red-400 hover:text-red-300 disabled:cursor-not-allowed disabled:opacity-50"
                >
                  {deleting ? (
                    <LoaderIcon size={12} className="animate-spin" aria-hidden="true" />
                  ) : (
                    <TrashIcon size={12} aria-hidden="true" />
                  )}
                  {t(deleting ? "translation.deleting" : "translation.deleteModel")}
                </button>
              </div>
            )}
            {error !== null && !loading && (
              <p role="alert" className="text-xs text-red-400">
                {t("translation.loadError")}: {error}
              </p>
            )}
          </div>
        </SettingsGroup>
      )}
      <p className="mx-4 text-xs leading-[1.625] text-mid-gray">{t("translation.explanation")}</p>
    </div>
  );
}
