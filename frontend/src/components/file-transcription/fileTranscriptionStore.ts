// The file transcription screen's state. It lives in the page rather than in the screen, so a
// transcription that runs while the user is in another section still ends in its result, and
// the screen shows it on return.
import { create } from "zustand";
import { listen, type UnlistenFn } from "../../lib/bridge";
import { commands } from "../../lib/commands";
import { fileNameOf } from "./files";

export type Phase = "idle" | "transcribing" | "done" | "error";

export interface FileTranscriptionProgress {
  percent: number;
  current_segment: number;
  total_segments: number;
  partial_text: string;
}

export const PROGRESS_EVENT = "file-transcription-progress";
export const CANCELLED = "Transcription cancelled";
/** How long a confirmed replacement waits for the running transcription to stop. */
export const REPLACE_WAIT_MS = 5000;
export const REPLACE_POLL_MS = 100;

export interface FileTranscriptionState {
  phase: Phase;
  fileName: string | null;
  progress: FileTranscriptionProgress | null;
  result: string;
  error: string | null;
  /** A file offered while a transcription runs or a result is shown, awaiting confirmation. */
  pendingPath: string | null;
  /** A `transcribe_file` call of this page is under way. */
  busy: boolean;

  /** A dropped or chosen file: asks first when it would replace something, else starts. */
  offer(path: string): void;
  start(path: string): Promise<void>;
  cancel(): Promise<void>;
  /**
   * "Yes, replace": cancels the running transcription and starts the pending file once it has
   * stopped. Resolves false when it did not stop within the wait; the new file is not started.
   */
  confirmReplace(): Promise<boolean>;
  declineReplace(): void;
  /** New file, Retry: back to the drop zone. */
  reset(): void;
}

const initial = {
  phase: "idle" as Phase,
  fileName: null,
  progress: null,
  result: "",
  error: null,
  pendingPath: null,
  busy: false,
};

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export const useFileTranscriptionStore = create<FileTranscriptionState>()((set, get) => ({
  ...initial,

  offer(path) {
    const s = get();
    if (s.busy || (s.phase === "done" && s.result !== "")) {
      set({ pendingPath: path });
      return;
    }
    void get().start(path);
  },

  async start(path) {
    if (get().busy) return;
    set({
      busy: true,
      fileName: fileNameOf(path),
      phase: "transcribing",
      progress: null,
      result: "",
      error: null,
    });
    let unlisten: UnlistenFn | null = null;
    try {
      unlisten = await listen<FileTranscriptionProgress>(PROGRESS_EVENT, (e) =>
        set({ progress: e.payload }),
      ).catch((e) => {
        console.warn("Failed to follow the transcription's progress:", e);
        return null;
      });
      const r = await commands.transcribeFile(path);
      if (r.status === "ok") {
        set({ result: r.data ?? "", phase: "done" });
      } else if (r.error === CANCELLED) {
        set({ phase: "idle" });
      } else {
        set({ error: String(r.error), phase: "error" });
      }
    } catch (e) {
      set({ error: String(e), phase: "error" });
    } finally {
      unlisten?.();
      set({ busy: false });
    }
  },

  async cancel() {
    try {
      await commands.cancelFileTranscription();
    } catch (e) {
      console.error("Failed to cancel the file transcription:", e);
    }
  },

  async confirmReplace() {
    const path = get().pendingPath;
    set({ pendingPath: null });
    if (path === null) return true;
    if (get().busy) {
      await get().cancel();
      const deadline = Date.now() + REPLACE_WAIT_MS;
      while (get().busy && Date.now() < deadline) await sleep(REPLACE_POLL_MS);
      if (get().busy) return false;
    }
    void get().start(path);
    return true;
  },

  declineReplace() {
    set({ pendingPath: null });
  },

  reset() {
    set({ phase: "idle", fileName: null, progress: null, result: "", error: null });
  },
}));

/** Test hook: back to the state of a fresh page. */
export function resetFileTranscriptionStoreForTests(): void {
  useFileTranscriptionStore.setState({ ...initial });
}
