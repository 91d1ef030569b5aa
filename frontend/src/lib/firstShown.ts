/**
 * Runs `fn` once the document is first shown: at once when it is, else at its first change to
 * visible. A main window that starts hidden in the tray so builds its views only when it is
 * opened, and its web process holds none of them until then.
 */
export function whenFirstShown(fn: () => void, doc: Document = document): void {
  if (doc.visibilityState !== "hidden") {
    fn();
    return;
  }
  const onChange = () => {
    if (doc.visibilityState === "hidden") return;
    doc.removeEventListener("visibilitychange", onChange);
    fn();
  };
  doc.addEventListener("visibilitychange", onChange);
}
