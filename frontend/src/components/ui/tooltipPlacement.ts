// Where the explanation bubble goes, given its target's box and the window size.

export const TOOLTIP_WIDTH = 200;
export const TOOLTIP_MARGIN = 12;
export const TOOLTIP_GAP = 8;
export const TOOLTIP_ARROW_INSET = 12;
export const TOOLTIP_ASSUMED_HEIGHT = 60;

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  width: number;
}

export interface Placement {
  top: number;
  left: number;
  /** where the bubble ended up relative to its target */
  side: "above" | "below";
  /** the arrow's centre, from the bubble's left edge */
  arrowLeft: number;
}

export function placeTooltip(
  r: Rect,
  position: "top" | "bottom",
  bubbleHeight: number | undefined,
  windowWidth: number,
  windowHeight: number,
): Placement {
  const h = bubbleHeight && bubbleHeight > 0 ? bubbleHeight : TOOLTIP_ASSUMED_HEIGHT;
  const above = r.top - TOOLTIP_GAP - h;
  const below = r.bottom + TOOLTIP_GAP;
  let side: "above" | "below";
  if (position === "top") side = r.top - h - TOOLTIP_GAP < TOOLTIP_MARGIN ? "below" : "above";
  else side = windowHeight - r.bottom - h - TOOLTIP_GAP < TOOLTIP_MARGIN ? "above" : "below";
  const cx = r.left + r.width / 2;
  let left = cx - TOOLTIP_WIDTH / 2;
  if (left < TOOLTIP_MARGIN) left = TOOLTIP_MARGIN;
  else if (left + TOOLTIP_WIDTH > windowWidth - TOOLTIP_MARGIN)
    left = windowWidth - TOOLTIP_WIDTH - TOOLTIP_MARGIN;
  const arrowLeft = Math.min(
    Math.max(cx - left, TOOLTIP_ARROW_INSET),
    TOOLTIP_WIDTH - TOOLTIP_ARROW_INSET,
  );
  return { top: side === "above" ? above : below, left, side, arrowLeft };
}
