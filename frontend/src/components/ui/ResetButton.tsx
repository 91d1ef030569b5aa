import { memo, type ReactNode } from "react";

export function ResetIcon({
  width = 20,
  height = 20,
  className = "",
}: {
  width?: number;
  height?: number;
  className?: string;
}) {
  return (
    <svg
      width={width}
      height={height}
      viewBox="0 0 20 20"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className={className}
    >
      <path d="M15.5 12.2A5.5 5.5 0 1 1 13.8 6.2L16.5 8.5" />
      <path d="M16.5 5.5V8.5H13.5" />
    </svg>
  );
}

interface ResetButtonProps {
  onClick: () => void;
  disabled?: boolean;
  className?: string;
  ariaLabel?: string;
  title?: string;
  children?: ReactNode;
}

export const ResetButton = memo(function ResetButton({
  onClick,
  disabled = false,
  className = "",
  ariaLabel,
  title,
  children,
}: ResetButtonProps) {
  return (
    <button
      type="button"
      aria-label={ariaLabel}
      title={title}
      disabled={disabled}
      onClick={onClick}
      className={`rounded-md border border-transparent p-1 transition-all duration-150 ease-default ${
        disabled
          ? "cursor-not-allowed text-text/40 opacity-50"
          : "cursor-pointer text-text/80 hover:border-logo-primary hover:bg-logo-primary/30 active:translate-y-px active:bg-logo-primary/50"
      } ${className}`}
    >
      {children ?? <ResetIcon />}
    </button>
  );
});
