import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

export interface DropdownOption {
  value: string;
  label: string;
  disabled?: boolean;
}

interface DropdownProps {
  options: DropdownOption[];
  selectedValue: string | null | undefined;
  onSelect: (value: string) => void;
  className?: string;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void;
}

function Chevron({ open }: { open: boolean }) {
  return (
    <svg
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className={`ms-2 h-4 w-4 shrink-0 transition-transform duration-200 ${open ? "rotate-180" : ""}`}
    >
      <path d="m6 9 6 6 6-6" />
    </svg>
  );
}

/** A single-choice list. */
export function Dropdown({
  options,
  selectedValue,
  onSelect,
  className = "",
  placeholder = "Select an option...",
  disabled = false,
  onRefresh,
}: DropdownProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (rootRef.current && !rootRef.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, []);

  const selected = options.find((o) => o.value === selectedValue);
  const text = selected ? selected.label : placeholder;

  return (
    <div ref={rootRef} className={`relative ${className}`}>
      <button
        type="button"
        title={text}
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open && !disabled}
        className={`flex w-full min-w-[200px] max-w-[300px] items-center justify-between rounded-md border border-mid-gray/80 bg-mid-gray/10 px-2 py-1 text-start text-sm font-semibold transition-all duration-150 ease-default ${
          disabled
            ? "cursor-not-allowed opacity-50"
            : "cursor-pointer hover:border-logo-primary hover:bg-logo-primary/10"
        }`}
        onClick={() => {
          if (disabled) return;
          if (!open) onRefresh?.();
          setOpen(!open);
        }}
      >
        <span className="truncate">{text}</span>
        <Chevron open={open} />
      </button>
      {open && !disabled && (
        <div
          role="listbox"
          className="absolute top-full right-0 left-0 z-50 mt-1 max-h-[15rem] overflow-y-auto rounded-md border border-mid-gray/80 bg-background shadow-lg"
        >
          {options.length === 0 ? (
            <div className="px-2 py-1 text-sm text-mid-gray">{t("common.noOptionsFound")}</div>
          ) : (
            options.map((o) => {
              const isSelected = o.value === selectedValue;
              return (
                <button
                  key={o.value}
                  type="button"
                  role="option"
                  aria-selected={isSelected}
                  aria-disabled={o.disabled || undefined}
                  className={`block w-full truncate px-2 py-1 text-start text-sm transition-colors duration-150 ${
                    isSelected ? "bg-logo-primary/20 font-semibold" : "hover:bg-logo-primary/10"
                  } ${o.disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer"}`}
                  onClick={() => {
                    if (o.disabled) return;
                    onSelect(o.value);
                    setOpen(false);
                  }}
                >
                  {o.label}
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
