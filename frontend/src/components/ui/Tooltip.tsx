import { useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { placeTooltip, TOOLTIP_WIDTH, type Placement } from "./tooltipPlacement";

interface TooltipProps {
  targetRef: RefObject<HTMLElement | null>;
  position?: "top" | "bottom";
  children: ReactNode;
}

/** A floating bubble in a layer on the page body, pointing at its target. */
export function Tooltip({ targetRef, position = "top", children }: TooltipProps) {
  const bubbleRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);

  useLayoutEffect(() => {
    const place = () => {
      const target = targetRef.current;
      if (!target) return;
      const r = target.getBoundingClientRect();
      const h = bubbleRef.current?.offsetHeight;
      setPlacement(placeTooltip(r, position, h, window.innerWidth, window.innerHeight));
    };
    place();
    window.addEventListener("scroll", place, true);
    window.addEventListener("resize", place);
    return () => {
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("resize", place);
    };
  }, [targetRef, position]);

  const below = placement?.side === "below";
  return createPortal(
    <div
      ref={bubbleRef}
      role="tooltip"
      data-side={placement?.side ?? "none"}
      className="fixed z-[9999] rounded-lg border border-mid-gray/80 bg-background px-3 py-2 whitespace-normal shadow-lg transition-opacity duration-150"
      style={{
        width: TOOLTIP_WIDTH,
        top: placement ? placement.top : -9999,
        left: placement ? placement.left : -9999,
        opacity: placement ? 1 : 0,
      }}
    >
      {children}
      <span
        aria-hidden="true"
        className={`absolute h-0 w-0 border-x-[6px] border-x-transparent ${
          below
            ? "bottom-full border-b-[6px] border-b-mid-gray/80"
            : "top-full border-t-[6px] border-t-mid-gray/80"
        }`}
        style={{ left: (placement?.arrowLeft ?? 100) - 6 }}
      />
    </div>,
    document.body,
  );
}
