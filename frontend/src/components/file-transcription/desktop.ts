// The desktop services the file transcription screen uses: the file dialogs, writing a text
// file, the window's file drops and the clipboard.
import { invoke, listen, type UnlistenFn } from "../../lib/bridge";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

/** The path of the one file the user chose, or null when the dialog was cancelled. */
export async function chooseFile(filter: DialogFilter): Promise<string | null> {
  const picked = await invoke<unknown>("plugin:dialog|open", {
    options: { multiple: false, directory: false, filters: [filter] },
  });
  return typeof picked === "string" ? picked : null;
}

/** The path the user chose to save to, or null when the dialog was cancelled. */
export async function chooseSavePath(
  defaultPath: string,
  filter: DialogFilter,
): Promise<string | null> {
  const picked = await invoke<unknown>("plugin:dialog|save", {
    options: { defaultPath, filters: [filter] },
  });
  return typeof picked === "string" ? picked : null;
}

/** Writes `contents` as UTF-8 text; rejects with the service's error. */
export async function writeTextFile(path: string, contents: string): Promise<void> {
  await invoke("plugin:fs|write_text_file", { path, contents });
}

export type DragKind = "enter" | "over" | "drop" | "leave";
export interface DragEvent {
  kind: DragKind;
  paths: string[];
}

/**
 * Follows files dragged over the main window. The native side reports the first movement over
 * the window ("enter", which is already over it), the drop with its paths, and the leave.
 */
export async function onFileDrag(fn: (e: DragEvent) => void): Promise<UnlistenFn> {
  const paths = (payload: unknown): string[] => {
    const list = (payload as { paths?: unknown } | null)?.paths;
    return Array.isArray(list) ? list.filter((p): p is string => typeof p === "string") : [];
  };
  const settled = await Promise.allSettled([
    listen("velmo://drag-enter", () => fn({ kind: "over", paths: [] })),
    listen("velmo://drag-drop", (e) => fn({ kind: "drop", paths: paths(e.payload) })),
    listen("velmo://drag-leave", () => fn({ kind: "leave", paths: [] })),
  ]);
  const subscriptions = settled.flatMap((r) => (r.status === "fulfilled" ? [r.value] : []));
  const unlisten = () => subscriptions.forEach((u) => u());
  const failed = settled.find((r) => r.status === "rejected");
  if (failed) {
    unlisten();
    throw failed.reason;
  }
  return unlisten;
}

/** Puts `text` on the clipboard through the webview; rejects when it cannot. */
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Refused (no user activation, no permission): the editing command may still work.
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const done = document.execCommand("copy");
  area.remove();
  if (!done) throw new Error("The clipboard refused the text");
}
