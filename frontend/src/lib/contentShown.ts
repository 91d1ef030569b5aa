// Start-up measurements: the page tells the native side once that its content is rendered.
import { invoke } from "./bridge";

let told = false;

/**
 * Tells the native side, once per page, that the page's content is rendered; called as the
 * content is written into the document. The message goes two animation frames later, once the
 * frame holding the content has been drawn; the native side then logs the next frame its window
 * paints.
 */
export function markContentShown(): void {
  if (told || typeof requestAnimationFrame !== "function") return;
  told = true;
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      invoke("__velmo_content_shown").catch(() => {});
    }),
  );
}
