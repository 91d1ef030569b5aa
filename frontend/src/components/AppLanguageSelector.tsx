import { useTranslation } from "react-i18next";
import { supportedLanguages } from "../i18n";
import { useSettings } from "../stores/settingsStore";
import { Dropdown, SettingContainer } from "./ui";

/** Which option the selector marks for a stored language (exact match, then the base). */
export function selectedLanguageCode(
  stored: string | null | undefined,
  pageLanguage: string,
): string {
  const current = stored || pageLanguage;
  if (supportedLanguages.some((l) => l.code === current)) return current;
  const base = current.split("-")[0];
  if (supportedLanguages.some((l) => l.code === base)) return base;
  return pageLanguage;
}

export const languageOptions = () =>
  supportedLanguages.map((l) => ({ value: l.code, label: `${l.nativeName} (${l.englishName})` }));

export function AppLanguageSelector({
  descriptionMode = "tooltip",
  grouped = false,
}: {
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
}) {
  const { t, i18n } = useTranslation();
  const { settings, updateSetting } = useSettings();
  const selected = selectedLanguageCode(settings?.app_language, i18n.language);
  return (
    <SettingContainer
      title={t("appLanguage.title")}
      description={t("appLanguage.description")}
      descriptionMode={descriptionMode}
      grouped={grouped}
    >
      <Dropdown
        options={languageOptions()}
        selectedValue={selected}
        onSelect={(code) => {
          void i18n.changeLanguage(code);
          void updateSetting("app_language", code);
        }}
      />
    </SettingContainer>
  );
}
