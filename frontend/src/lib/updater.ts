// The native update service: a check that answers an update or nothing, the update's
// download and installation with its progress events, and the restart into the new version.
import { invoke, listen } from "./bridge";

export interface UpdateInfo {
  rid: number;
  version: string;
  currentVersion: string;
  date: string;
  body: string;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

/** The event that carries download steps to the window that asked for them. */
export const DOWNLOAD_EVENT = "velmo://updater-download";

interface DownloadStep {
  rid: number;
  event: string;
  data: unknown;
}

export class Update {
  constructor(readonly info: UpdateInfo) {}

  get version(): string {
    return this.info.version;
  }

  /** Downloads, verifies and installs the update; resolves once it is installed. */
  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const unlisten = await listen<DownloadStep>(DOWNLOAD_EVENT, ({ payload }) => {
      if (payload && payload.rid === this.info.rid) {
        onEvent?.({ event: payload.event, data: payload.data } as DownloadEvent);
      }
    });
    try {
      await invoke("plugin:updater|download_and_install", { rid: this.info.rid });
    } finally {
      unlisten();
    }
  }
}

/** Asks the update endpoint; null when the running version is the newest. */
export async function check(): Promise<Update | null> {
  const info = await invoke<UpdateInfo | null>("plugin:updater|check");
  return info ? new Update(info) : null;
}

/** Starts the program anew (after an update: the new version). */
export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
