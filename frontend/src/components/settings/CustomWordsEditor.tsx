import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useSettings } from "../../stores/settingsStore";
import { Button, CrossIcon, SettingContainer, TextInput, showError } from "../ui";

export const MAX_WORD_LENGTH = 50;

/** The word as it is stored: trimmed, without characters that could read as markup. */
export const cleanWord = (typed: string) => typed.trim().replace(/[<>"'&]/g, "");

const acceptable = (word: string) =>
  word !== "" && !/\s/.test(word) && [...word].length <= MAX_WORD_LENGTH;

/** Whether the Add button is offered for the typed text. */
export const canAdd = (typed: string) =>
  typed.trim() !== "" && !/\s/.test(typed) && [...typed.trim()].length <= MAX_WORD_LENGTH;

/** The user's own words, which the transcription corrects similar-sounding words to. */
export function CustomWordsEditor({ grouped = false }: { grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const [typed, setTyped] = useState("");
  const words = settings?.custom_words ?? [];
  const busy = isUpdating("custom_words");

  function add() {
    const word = cleanWord(typed);
    if (!acceptable(word)) return;
    if (words.includes(word)) {
      showError(t("settings.advanced.customWords.duplicate", { word }));
      return;
    }
    void updateSetting("custom_words", [...words, word]);
    setTyped("");
  }

  return (
    <>
      <SettingContainer
        title={t("settings.advanced.customWords.title")}
        description={t("settings.advanced.customWords.description")}
        grouped={grouped}
      >
        <div className="flex items-center gap-2">
          <TextInput
            variant="compact"
            dir="auto"
            className="max-w-[10rem]"
            value={typed}
            placeholder={t("settings.advanced.customWords.placeholder")}
            aria-label={t("settings.advanced.customWords.placeholder")}
            disabled={busy}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key !== "Enter") return;
              e.preventDefault();
              add();
            }}
          />
          <Button variant="primary" size="md" disabled={!canAdd(typed) || busy} onClick={add}>
            {t("settings.advanced.customWords.add")}
          </Button>
        </div>
      </SettingContainer>
      {words.length > 0 && (
        <div
          data-testid="custom-words"
          className={`flex flex-wrap gap-1 px-4 py-2 ${grouped ? "" : "rounded-lg border border-mid-gray/20"}`}
        >
          {words.map((w, i) => (
            <Button
              key={`${i}:${w}`}
              variant="secondary"
              size="sm"
              className="inline-flex items-center"
              aria-label={t("settings.advanced.customWords.remove", { word: w })}
              disabled={busy}
              onClick={() =>
                void updateSetting(
                  "custom_words",
                  words.filter((x) => x !== w),
                )
              }
            >
              <span>{w}</span>
              <CrossIcon size={12} strokeWidth={2} aria-hidden="true" className="ms-1" />
            </Button>
          ))}
        </div>
      )}
    </>
  );
}
