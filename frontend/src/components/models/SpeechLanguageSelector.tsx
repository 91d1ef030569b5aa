import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useOutsidePress } from "../../hooks/useOutsidePress";
import { useSettings } from "../../stores/settingsStore";
import { ChevronDownIcon, ResetButton, SettingContainer, UpdatingSpinner } from "../ui";
import { availableSpeechLanguages, matchSpeechLanguages, speechLanguages } from "./speechLanguages";

interface SpeechLanguageSelectorProps {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  supportedLanguages?: readonly string[];
}

/** The language hint for the speech model, with a searchable list. */
export function SpeechLanguageSelector({
  descriptionMode = "tooltip",
  grouped = false,
  supportedLanguages,
}: SpeechLanguageSelectorProps) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting, resetSetting } = useSettings();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const busy = isUpdating("selected_language");

  const current = settings?.selected_language || "auto";
  const options = availableSpeechLanguages(supportedLanguages);
  const matching = matchSpeechLanguages(options, search);
  // A stored code the list lacks is shown as it is.
  const label = speechLanguages.find((l) => l.value === current)?.label ?? current;

  const close = () => {
    setOpen(false);
    setSearch("");
  };

  useOutsidePress(root, close);

  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);

  const choose = (value: string) => {
    void updateSetting("selected_language", value);
    close();
  };

  return (
    <SettingContainer
      title={t("settings.general.language.title")}
      description={t("settings.general.language.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <div className="flex items-center gap-1">
        <div ref={root} className="relative">
          <button
            type="button"
            disabled={busy}
            aria-haspopup="listbox"
            aria-expanded={open && !busy}
            onClick={() => !busy && setOpen(!open)}
            className={`flex min-w-[200px] items-center justify-between rounded border border-mid-gray/80 bg-mid-gray/10 px-2 py-1 text-start text-sm font-semibold transition-all duration-150 ${
              busy
                ? "cursor-not-allowed opacity-50"
                : "cursor-pointer hover:border-logo-primary hover:bg-logo-primary/10"
            }`}
          >
            <span className="truncate">{label}</span>
            <ChevronDownIcon
              size={16}
              aria-hidden="true"
              className={`ms-2 shrink-0 transition-transform duration-200 ${open ? "rotate-180" : ""}`}
            />
          </button>
          {open && !busy && (
            <div className="absolute top-full right-0 left-0 z-50 mt-1 max-h-[15rem] overflow-hidden rounded border border-mid-gray/80 bg-background shadow-lg">
              <div className="border-b border-mid-gray/80 p-2">
                <input
                  ref={field}
                  type="text"
                  value={search}
                  placeholder={t("settings.general.language.searchPlaceholder")}
                  onChange={(e) => setSearch(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") {
                      e.preventDefault();
                      if (matching.length > 0) choose(matching[0].value);
                    } else if (e.key === "Escape") {
                      close();
                    }
                  }}
                  className="w-full rounded border border-mid-gray/40 bg-mid-gray/10 px-2 py-1 text-sm focus:border-logo-primary focus:outline-1 focus:outline-logo-primary"
                />
              </div>
              <div role="listbox" className="max-h-[12rem] overflow-y-auto">
                {matching.length === 0 ? (
                  <p className="p-2 text-center text-sm text-mid-gray">
                    {t("settings.general.language.noResults")}
                  </p>
                ) : (
                  matching.map((l) => {
                    const selected = l.value === current;
                    return (
                      <button
                        key={l.value}
                        type="button"
                        role="option"
                        aria-selected={selected}
                        onClick={() => choose(l.value)}
                        className={`block w-full cursor-pointer truncate px-2 py-1 text-start text-sm transition-colors duration-150 ${
                          selected
                            ? "bg-logo-primary/20 font-semibold text-logo-primary"
                            : "hover:bg-logo-primary/10"
                        }`}
                      >
                        {l.label}
                      </button>
                    );
                  })
                )}
              </div>
            </div>
          )}
        </div>
        <ResetButton
          title={t("common.reset")}
          ariaLabel={t("common.reset")}
          disabled={busy}
          onClick={() => void resetSetting("selected_language")}
        />
        {busy && (
          <div className="absolute inset-0 flex items-center justify-center rounded bg-mid-gray/10">
            <UpdatingSpinner />
          </div>
        )}
      </div>
    </SettingContainer>
  );
}
