import { SettingContainer } from "./SettingContainer";

interface SliderProps {
  value: number;
  onChange: (value: number) => void;
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  label: string;
  description: string;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  showValue?: boolean;
  formatValue?: (value: number) => string;
}

export function sliderFill(value: number, min: number, max: number): number {
  return max === min ? 0 : ((value - min) / (max - min)) * 100;
}

export function Slider({
  value,
  onChange,
  min,
  max,
  step = 0.01,
  disabled = false,
  label,
  description,
  descriptionMode = "tooltip",
  grouped = false,
  showValue = true,
  formatValue = (v) => v.toFixed(2),
}: SliderProps) {
  const p = sliderFill(value, min, max);
  return (
    <SettingContainer
      title={label}
      description={description}
      descriptionMode={descriptionMode}
      grouped={grouped}
      disabled={disabled}
    >
      <div className="flex h-6 items-center">
        <input
          type="range"
          min={min}
          max={max}
          step={step}
          value={value}
          disabled={disabled}
          aria-label={label}
          onChange={(e) => onChange(Number(e.target.value))}
          className={`velmo-range h-2 flex-1 rounded-lg focus:ring-2 focus:ring-logo-primary focus:outline-none ${
            disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer"
          }`}
          style={{ ["--fill" as string]: `${p}%` }}
        />
        {showValue && (
          <span className="ms-1 min-w-10 text-end text-sm font-medium text-text/90">
            {formatValue(value)}
          </span>
        )}
      </div>
    </SettingContainer>
  );
}
