import type { ButtonHTMLAttributes } from "react";

export type ButtonVariant =
  "primary" | "primary-soft" | "secondary" | "danger" | "danger-ghost" | "ghost";

const VARIANTS: Record<ButtonVariant, string> = {
  primary:
    "text-white bg-background-ui border-background-ui hover:bg-background-ui/80 hover:border-background-ui/80 focus:ring-1 focus:ring-background-ui",
  "primary-soft":
    "text-text bg-logo-primary/20 border-transparent hover:bg-logo-primary/30 focus:ring-1 focus:ring-logo-primary",
  secondary:
    "bg-mid-gray/10 border-mid-gray/20 hover:bg-background-ui/30 hover:border-logo-primary",
  danger:
    "text-white bg-red-600 border-mid-gray/20 hover:bg-red-700 hover:border-red-700 focus:ring-1 focus:ring-red-500",
  "danger-ghost":
    "text-red-400 border-transparent hover:text-red-300 hover:bg-red-500/10 focus:bg-red-500/20",
  ghost:
    "text-current border-transparent hover:bg-mid-gray/10 hover:border-logo-primary focus:bg-mid-gray/20",
};

const SIZES = {
  sm: "px-2 py-1 text-xs",
  md: "px-4 py-[5px] text-sm",
  lg: "px-4 py-2 text-base",
};

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: keyof typeof SIZES;
}

export function Button({ variant = "primary", size = "md", className = "", ...rest }: ButtonProps) {
  return (
    <button
      className={`cursor-pointer rounded-lg border font-medium transition-colors focus:outline-none disabled:cursor-not-allowed disabled:opacity-50 ${VARIANTS[variant]} ${SIZES[size]} ${className}`}
      {...rest}
    />
  );
}
