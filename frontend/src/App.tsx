import { useTranslation } from "react-i18next";
import appIcon from "./assets/128x128.png";
import { getLanguageDirection } from "./i18n";
import { AppLanguageSelector } from "./components/AppLanguageSelector";
import { Logotype, SettingsGroup, ToastHost } from "./components/ui";
import { UpdateChecker } from "./components/update-checker";

/** The main window's frame until its screens are in place. */
export function App() {
  const { t, i18n } = useTranslation();
  return (
    <div
      dir={getLanguageDirection(i18n.language)}
      className="flex h-screen cursor-default flex-col items-center gap-4 overflow-y-auto p-4 select-none"
    >
      <img src={appIcon} width={48} height={48} alt="" className="m-4" />
      <Logotype />
      <div className="w-full max-w-[48rem]">
        <SettingsGroup title={t("settings.general.title")}>
          <AppLanguageSelector descriptionMode="tooltip" grouped />
        </SettingsGroup>
      </div>
      <footer className="mt-auto flex w-full justify-end px-4 pb-3 text-xs">
        <UpdateChecker />
      </footer>
      <ToastHost />
    </div>
  );
}
