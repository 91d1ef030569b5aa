// The sans font stack starts with the desktop's interface font ("system-ui"). Where the web
// engine has no font for that name it falls back to the next family, but only after looking the
// name up again for every size and weight the page uses, which made the first layout of the
// settings page a third slower. Such a page leaves the name out of its stack.

/** The custom property the sans stack takes its first family from. */
export const SYSTEM_UI_PROPERTY = "--system-ui-font";

function widthOf(probe: HTMLElement, family: string): number {
  probe.style.fontFamily = family;
  return probe.getBoundingClientRect().width;
}

/**
 * True when "system-ui" names no font here: a text set in "system-ui, serif" and in
 * "system-ui, monospace" is as wide as in the fallback of each, and the two fallbacks differ.
 */
export function systemUiFontMissing(doc: Document = document): boolean {
  const probe = doc.createElement("span");
  probe.textContent = "Hamburgefonstiv 0123456789";
  probe.style.cssText =
    "position:absolute;visibility:hidden;white-space:nowrap;font-size:16px;font-weight:400";
  doc.body.appendChild(probe);
  try {
    const serif = widthOf(probe, "serif");
    const mono = widthOf(probe, "monospace");
    if (serif === mono) return false;
    return (
      widthOf(probe, "system-ui, serif") === serif &&
      widthOf(probe, "system-ui, monospace") === mono
    );
  } finally {
    probe.remove();
  }
}

/** Leaves "system-ui" out of the sans stack where it names no font. */
export function settleSystemUiFont(doc: Document = document): void {
  if (systemUiFontMissing(doc))
    doc.documentElement.style.setProperty(SYSTEM_UI_PROPERTY, "sans-serif");
}
