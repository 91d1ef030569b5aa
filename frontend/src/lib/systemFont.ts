// The sans font stack starts with the desktop's interface font ("system-ui"). Where the web
// engine has no font for that name it falls back to the next family, but only after looking the
// name up again for every size and weight the page uses; even the generic family costs it a long
// search through the font system's aliases each time. The native side names the family the
// desktop's interface font is drawn with (`window.__VELMO_FONT__`); the stack then starts with it.

declare global {
  interface Window {
    __VELMO_FONT__?: string;
  }
}

/** The custom property the sans stack takes its first family from. */
export const SYSTEM_UI_PROPERTY = "--system-ui-font";

/** A family name as a CSS string. */
export function cssFamily(name: string): string {
  return `"${name.replace(/[\\"]/g, "\\$&").replace(/[\n\r\f]/g, " ")}"`;
}

/** Puts the interface font the native side named first in the sans stack; else leaves it. */
export function applyInterfaceFont(win: Window = window, doc: Document = document): void {
  const family = win.__VELMO_FONT__;
  if (typeof family !== "string" || family.trim() === "") return;
  doc.documentElement.style.setProperty(SYSTEM_UI_PROPERTY, cssFamily(family));
}
