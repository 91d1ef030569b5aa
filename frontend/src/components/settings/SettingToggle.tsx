import { useTranslation } from "react-i18next";
import type { AppSettings } from "../../lib/types";
import { useSettings } from "../../stores/settingsStore";
import { ToggleSwitch } from "../ui";

interface SettingToggleProps {
  setting: keyof AppSettings & string;
  /** Shown while the snapshot lacks the key. */
  fallback: boolean;
  labelKey: string;
  descriptionKey: string;
  descriptionMode?: "tooltip" | "inline";
  tooltipPosition?: "top" | "bottom";
  grouped?: boolean;
}

/** A switch row for one boolean setting. */
export function SettingToggle({
  setting,
  fallback,
  labelKey,
  descriptionKey,
  descriptionMode = "tooltip",
  tooltipPosition = "top",
  grouped = false,
}: SettingToggleProps) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const value = settings?.[setting];
  return (
    <ToggleSwitch
      checked={typeof value === "boolean" ? value : fallback}
      onChange={(v) => void updateSetting(setting, v)}
      isUpdating={isUpdating(setting)}
      label={t(labelKey)}
      description={t(descriptionKey)}
      descriptionMode={descriptionMode}
      tooltipPosition={tooltipPosition}
      grouped={grouped}
    />
  );
}
