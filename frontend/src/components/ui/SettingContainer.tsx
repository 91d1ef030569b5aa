import type { ReactNode } from "react";
import { InfoGlyph } from "./InfoGlyph";

export interface SettingContainerProps {
  title: string;
  description: string;
  children: ReactNode;
  descriptionMode?: "tooltip" | "inline";
  grouped?: boolean;
  layout?: "horizontal" | "stacked";
  disabled?: boolean;
  tooltipPosition?: "top" | "bottom";
}

/** One setting row: a title with its explanation, and a control. */
export function SettingContainer({
  title,
  description,
  children,
  descriptionMode = "tooltip",
  grouped = false,
  layout = "horizontal",
  disabled = false,
  tooltipPosition = "top",
}: SettingContainerProps) {
  const frame = grouped ? "" : "rounded-lg border border-mid-gray/20";
  const dim = disabled ? "opacity-50" : "";
  const glyph =
    descriptionMode === "tooltip" && description.trim() !== "" ? (
      <InfoGlyph position={layout === "stacked" ? "top" : tooltipPosition}>
        <p className="text-center text-sm leading-[1.625]">{description}</p>
      </InfoGlyph>
    ) : null;
  const head = (
    <div className={layout === "horizontal" ? "max-w-2/3" : ""}>
      <div className="flex items-center">
        <h3 className={`text-sm font-medium ${dim}`}>{title}</h3>
        {glyph}
      </div>
      {descriptionMode === "inline" && <p className={`text-sm ${dim}`}>{description}</p>}
    </div>
  );
  if (layout === "stacked") {
    return (
      <div className={`px-4 py-2 ${frame}`} data-setting-row="">
        {head}
        <div className="mt-2 w-full">{children}</div>
      </div>
    );
  }
  return (
    <div
      className={`flex items-center justify-between gap-4 px-4 py-2 ${frame}`}
      data-setting-row=""
    >
      {head}
      <div className="relative">{children}</div>
    </div>
  );
}
