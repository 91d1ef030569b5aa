import { SettingContainer } from "./SettingContainer";
import { UpdatingSpinner } from "./UpdatingSpinner";

interface ToggleSwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  isUpdating?: boolean;
  label: string;
  description: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  tooltipPosition?: "top" | "bottom";
}

export function ToggleSwitch({
  checked,
  onChange,
  disabled = false,
  isUpdating = false,
  label,
  description,
  descriptionMode = "tooltip",
  grouped = false,
  tooltipPosition = "top",
}: ToggleSwitchProps) {
  const off = disabled || isUpdating;
  return (
    <SettingContainer
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
      tooltipPosition={tooltipPosition}
    >
      <label
        className={`relative inline-flex items-center ${off ? "cursor-not-allowed" : "cursor-pointer"}`}
      >
        <input
          type="checkbox"
          className="peer sr-only"
          checked={checked}
          disabled={off}
          aria-label={label}
          onChange={(e) => onChange(e.target.checked)}
        />
        <span
          className={`toggle-track relative block h-6 w-11 rounded-full bg-mid-gray/20 peer-checked:bg-background-ui peer-focus:ring-4 peer-focus:ring-logo-primary ${
            off ? "opacity-50" : ""
          }`}
        >
          <span className="toggle-knob absolute top-[2px] h-5 w-5 rounded-full border border-gray-300 bg-white transition-all duration-150 ease-default" />
        </span>
        {isUpdating && (
          <span className="absolute inset-0 flex items-center justify-center">
            <UpdatingSpinner />
          </span>
        )}
      </label>
    </SettingContainer>
  );
}
