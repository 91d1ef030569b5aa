import type { InputHTMLAttributes } from "react";

interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  variant?: "default" | "compact";
}

export function TextInput({
  variant = "default",
  className = "",
  disabled,
  ...rest
}: TextInputProps) {
  const pad = variant === "compact" ? "px-2 py-1" : "px-3 py-2";
  const state = disabled
    ? "cursor-not-allowed opacity-60 bg-mid-gray/10 border-mid-gray/40"
    : "bg-mid-gray/10 border-mid-gray/80 hover:bg-logo-primary/10 hover:border-logo-primary focus:outline-none focus:bg-logo-primary/20 focus:border-logo-primary";
  return (
    <input
      disabled={disabled}
      className={`rounded-md border text-start text-sm font-semibold transition-all duration-150 ease-default ${pad} ${state} ${className}`}
      {...rest}
    />
  );
}
