import { useEffect, useRef, useState, type ReactNode } from "react";
import { Tooltip } from "./Tooltip";

interface InfoGlyphProps {
  position?: "top" | "bottom";
  children: ReactNode;
}

/** The circled i that opens a row's explanation. */
export function InfoGlyph({ position = "top", children }: InfoGlyphProps) {
  const ref = useRef<HTMLSpanElement>(null);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  return (
    <>
      <span
        ref={ref}
        role="button"
        tabIndex={0}
        aria-label="More information"
        className="ms-2 inline-flex cursor-help text-mid-gray transition-colors duration-200 select-none hover:text-logo-primary"
        onMouseEnter={() => setOpen(true)}
        onMouseLeave={() => setOpen(false)}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            setOpen((o) => !o);
          }
        }}
      >
        <svg
          width="15"
          height="15"
          viewBox="0 0 24 24"
          fill="none"
          stroke="currentColor"
          strokeWidth="2"
          strokeLinecap="round"
          strokeLinejoin="round"
          aria-hidden="true"
          className="h-4 w-4"
        >
          <circle cx="12" cy="12" r="10" />
          <path d="M12 16v-4" />
          <path d="M12 8h.01" />
        </svg>
      </span>
      {open && (
        <Tooltip targetRef={ref} position={position}>
          {children}
        </Tooltip>
      )}
    </>
  );
}
