import { useTranslation } from "react-i18next";
import type { AudioDevice } from "../../lib/types";
import { useSettings } from "../../stores/settingsStore";
import { AppLanguageSelector } from "../AppLanguageSelector";
import { ModelSelector } from "../models/ModelSelector";
import { ShortcutInput } from "../shortcut/ShortcutInput";
import { Dropdown, ResetButton, SettingContainer, SettingsGroup, Slider } from "../ui";
import { FirstUseBanner } from "./FirstUseBanner";
import { ModelStatusBadge } from "./ModelStatusBadge";
import { SettingToggle } from "./SettingToggle";

type DeviceSetting = "selected_microphone" | "selected_output_device";

/**
 * The stored device as the list names it: no device and "default" are the "Default" entry, and
 * a microphone stored by its stable id is the entry with that id.
 */
export function shownDevice(v: unknown, devices: AudioDevice[] = []): string {
  if (typeof v !== "string" || v === "" || v === "default") return "Default";
  if (devices.some((d) => d.name === v)) return v;
  return devices.find((d) => d.id === v)?.name ?? v;
}

interface DeviceSelectorProps {
  setting: DeviceSetting;
  texts: string;
  devices: AudioDevice[];
  onRefresh: () => Promise<void>;
  disabled?: boolean;
  grouped?: boolean;
}

function DeviceSelector({
  setting,
  texts,
  devices,
  onRefresh,
  disabled = false,
  grouped = false,
}: DeviceSelectorProps) {
  const { t } = useTranslation();
  const { settings, isLoading, isUpdating, updateSetting, resetSetting } = useSettings();
  const busy = isUpdating(setting);
  const empty = devices.length === 0;
  return (
    <SettingContainer
      title={t(`${texts}.title`)}
      description={t(`${texts}.description`)}
      grouped={grouped}
      disabled={disabled}
    >
      <div className="flex items-center gap-1">
        <Dropdown
          options={devices.map((d) => ({ value: d.name, label: d.name }))}
          selectedValue={shownDevice(settings?.[setting], devices)}
          placeholder={t(isLoading || empty ? `${texts}.loading` : `${texts}.placeholder`)}
          disabled={disabled || busy || isLoading || empty}
          onRefresh={() => void onRefresh()}
          onSelect={(name) => void updateSetting(setting, name)}
        />
        <ResetButton
          title={t("common.reset")}
          ariaLabel={t("common.reset")}
          disabled={disabled || busy || isLoading}
          onClick={() => void resetSetting(setting)}
        />
      </div>
    </SettingContainer>
  );
}

/** 0.3 -> "30%". */
export const volumeLabel = (v: number) => `${Math.round(v * 100)}%`;

/** The first section: model state, the dictation shortcut, the model and the sound. */
export function GeneralSettings() {
  const { t } = useTranslation();
  const view = useSettings();
  const { settings, audioDevices, outputDevices, audioFeedbackEnabled } = view;
  const feedbackOff = !audioFeedbackEnabled;
  return (
    <div className="flex w-full max-w-[48rem] flex-col gap-6">
      <ModelStatusBadge />
      <FirstUseBanner />
      <SettingsGroup title={t("settings.general.title")}>
        <AppLanguageSelector descriptionMode="tooltip" grouped />
        <ShortcutInput shortcutId="transcribe" descriptionMode="tooltip" grouped />
        <SettingToggle
          setting="push_to_talk"
          fallback={false}
          labelKey="settings.general.pushToTalk.label"
          descriptionKey="settings.general.pushToTalk.description"
        />
        <SettingToggle
          setting="text_cleanup_enabled"
          fallback={true}
          labelKey="settings.general.textCleanup.label"
          descriptionKey="settings.general.textCleanup.description"
        />
      </SettingsGroup>
      <ModelSelector />
      <SettingsGroup title={t("settings.sound.title")}>
        <DeviceSelector
          setting="selected_microphone"
          texts="settings.sound.microphone"
          devices={audioDevices}
          onRefresh={view.refreshAudioDevices}
        />
        <SettingToggle
          setting="mute_while_recording"
          fallback={false}
          labelKey="settings.debug.muteWhileRecording.label"
          descriptionKey="settings.debug.muteWhileRecording.description"
        />
        <SettingToggle
          setting="audio_feedback"
          fallback={false}
          labelKey="settings.sound.audioFeedback.label"
          descriptionKey="settings.sound.audioFeedback.description"
        />
        <DeviceSelector
          setting="selected_output_device"
          texts="settings.sound.outputDevice"
          devices={outputDevices}
          onRefresh={view.refreshOutputDevices}
          disabled={feedbackOff}
        />
        <Slider
          value={settings?.audio_feedback_volume ?? 0.5}
          onChange={(v) => void view.updateSetting("audio_feedback_volume", v)}
          min={0}
          max={1}
          step={0.1}
          disabled={feedbackOff}
          label={t("settings.sound.volume.title")}
          description={t("settings.sound.volume.description")}
          formatValue={volumeLabel}
        />
      </SettingsGroup>
    </div>
  );
}
