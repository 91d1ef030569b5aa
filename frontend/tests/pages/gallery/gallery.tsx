// Every shared control on one page, for the page tests and for looking at.
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { useTranslation } from "react-i18next";
import "../../../src/styles/main.css";
import { getLanguageDirection, textService } from "../../../src/i18n";
import {
  Button,
  Dropdown,
  Logotype,
  ProgressBar,
  ResetButton,
  SettingContainer,
  SettingsGroup,
  Slider,
  TextInput,
  ToastHost,
  ToggleSwitch,
  UpdatingSpinner,
  MicrophoneIcon,
  AudioFileIcon,
  LanguagesIcon,
  CogIcon,
  InformationIcon,
  showError,
  showSuccess,
} from "../../../src/components/ui";
import { AppLanguageSelector } from "../../../src/components/AppLanguageSelector";

function Gallery() {
  const { t, i18n } = useTranslation();
  const [on, setOn] = useState(true);
  const [off, setOff] = useState(false);
  const [volume, setVolume] = useState(0.5);
  const [position, setPosition] = useState("bottom");
  return (
    <div
      dir={getLanguageDirection(i18n.language)}
      className="flex min-h-screen flex-col gap-6 p-4 select-none"
    >
      <div className="flex items-center gap-4">
        <Logotype width={200} />
        <span className="flex gap-2 text-text/80">
          <MicrophoneIcon size={24} />
          <AudioFileIcon size={24} />
          <LanguagesIcon size={24} />
          <CogIcon size={24} />
          <InformationIcon size={24} />
        </span>
      </div>
      <SettingsGroup title={t("settings.general.title")} description={t("settings.sound.title")}>
        <AppLanguageSelector grouped />
        <ToggleSwitch
          checked={on}
          onChange={setOn}
          label={t("settings.general.pushToTalk.label")}
          description={t("settings.general.pushToTalk.description")}
        />
        <ToggleSwitch
          checked={off}
          onChange={setOff}
          isUpdating
          label={t("settings.sound.audioFeedback.label")}
          description={t("settings.sound.audioFeedback.description")}
        />
        <Slider
          value={volume}
          onChange={setVolume}
          min={0}
          max={1}
          label={t("settings.sound.volume.title")}
          description={t("settings.sound.volume.description")}
        />
        <SettingContainer
          title={t("settings.advanced.overlay.title")}
          description={t("settings.advanced.overlay.description")}
          descriptionMode="inline"
        >
          <div className="flex items-center gap-1">
            <Dropdown
              options={[
                { value: "none", label: t("settings.advanced.overlay.options.none") },
                { value: "bottom", label: t("settings.advanced.overlay.options.bottom") },
                { value: "top", label: t("settings.advanced.overlay.options.top"), disabled: true },
              ]}
              selectedValue={position}
              onSelect={setPosition}
            />
            <ResetButton onClick={() => setPosition("bottom")} title={t("common.reset")} />
          </div>
        </SettingContainer>
        <SettingContainer
          title={t("settings.advanced.customWords.title")}
          description={t("settings.advanced.customWords.description")}
          layout="stacked"
        >
          <div className="flex gap-2">
            <TextInput placeholder={t("settings.advanced.customWords.placeholder")} />
            <TextInput variant="compact" disabled value="compact" readOnly />
          </div>
        </SettingContainer>
      </SettingsGroup>
      <div className="flex flex-wrap items-center gap-2" id="buttons">
        <Button variant="primary">primary</Button>
        <Button variant="primary-soft">primary-soft</Button>
        <Button variant="secondary">secondary</Button>
        <Button variant="danger">danger</Button>
        <Button variant="danger-ghost">danger-ghost</Button>
        <Button variant="ghost">ghost</Button>
        <Button size="sm">sm</Button>
        <Button size="lg">lg</Button>
        <Button disabled>disabled</Button>
        <UpdatingSpinner />
      </div>
      <div className="flex flex-col gap-2">
        <ProgressBar progress={[{ id: "update", percentage: 40 }]} size="large" />
        <ProgressBar
          progress={[{ id: "m", percentage: 70, speed: 3.4, label: "Whisper" }]}
          showSpeed
          showLabel
        />
        <ProgressBar
          progress={[
            { id: "a", percentage: 30 },
            { id: "b", percentage: 80 },
          ]}
        />
      </div>
      <div className="flex gap-2">
        <Button
          id="toast-success"
          variant="secondary"
          onClick={() => showSuccess(t("fileTranscription.copied"))}
        >
          toast
        </Button>
        <Button
          id="toast-error"
          variant="secondary"
          onClick={() => showError(t("fileTranscription.saveFailed"))}
        >
          error toast
        </Button>
      </div>
      <ToastHost />
    </div>
  );
}

const lang = new URLSearchParams(location.search).get("lang");
if (lang) void textService.changeLanguage(lang);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Gallery />
  </StrictMode>,
);
