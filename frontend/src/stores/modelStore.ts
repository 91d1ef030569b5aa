// The main page's view of the model catalogue, the active model and running downloads.
import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { listen, type UnlistenFn } from "../lib/bridge";
import { commands } from "../lib/commands";
import type { DownloadProgress, ModelInfo } from "../lib/types";

export interface DownloadStats {
  startTime: number;
  lastUpdate: number;
  totalDownloaded: number;
  /** MB per second (1 MB = 1048576 bytes), never negative */
  speed: number;
}

export interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Record<string, true>;
  extractingModels: Record<string, true>;
  downloadProgress: Record<string, DownloadProgress>;
  downloadStats: Record<string, DownloadStats>;
  /** The error of each model's last download that failed, until it is started again. */
  downloadErrors: Record<string, string>;
  loading: boolean;
  error: string | null;
  hasAnyModels: boolean;
  isFirstRun: boolean;
  initialized: boolean;

  initialize(): Promise<void>;
  loadModels(): Promise<void>;
  loadCurrentModel(): Promise<void>;
  checkFirstRun(): Promise<boolean>;
  selectModel(id: string): Promise<boolean>;
  downloadModel(id: string): Promise<boolean>;
  cancelDownload(id: string): Promise<boolean>;
  deleteModel(id: string): Promise<boolean>;
  getModelInfo(id: string): ModelInfo | undefined;
  isModelDownloading(id: string): boolean;
  isModelExtracting(id: string): boolean;
  getDownloadProgress(id: string): DownloadProgress | undefined;
  setModels(models: ModelInfo[]): void;
  setCurrentModel(id: string): void;
  setError(error: string | null): void;
  setLoading(loading: boolean): void;
  /** Applies one progress payload at time `now` (ms). */
  applyProgress(p: DownloadProgress, now?: number): void;
}

const MB = 1048576;

/** The next statistics for a progress sample, or the old ones when the sample is too soon. */
export function nextDownloadStats(
  old: DownloadStats | undefined,
  downloaded: number,
  now: number,
): DownloadStats {
  if (!old) return { startTime: now, lastUpdate: now, totalDownloaded: downloaded, speed: 0 };
  const elapsed = (now - old.lastUpdate) / 1000;
  if (elapsed <= 0.5) return old;
  const instant = Math.max(0, (downloaded - old.totalDownloaded) / MB / elapsed);
  const speed = old.speed > 0 ? 0.8 * old.speed + 0.2 * instant : instant;
  return {
    startTime: old.startTime,
    lastUpdate: now,
    totalDownloaded: downloaded,
    speed: Math.max(0, speed),
  };
}

const initial = {
  models: [],
  currentModel: "",
  downloadingModels: {},
  extractingModels: {},
  downloadProgress: {},
  downloadStats: {},
  downloadErrors: {},
  loading: true,
  error: null,
  hasAnyModels: false,
  isFirstRun: false,
  initialized: false,
};

let initializing: Promise<void> | null = null;
let unlisteners: UnlistenFn[] = [];

const errText = (e: unknown) => (typeof e === "string" ? e : String(e));

export const useModelStore = create<ModelState>()(
  immer((set, get) => {
    const forget = (id: string) =>
      set((s) => {
        delete s.downloadingModels[id];
        delete s.downloadProgress[id];
        delete s.downloadStats[id];
      });

    async function registerListeners(): Promise<void> {
      const reload = () => {
        void get().loadModels();
        void get().loadCurrentModel();
      };
      unlisteners = await Promise.all([
        listen<DownloadProgress>("model-download-progress", (e) => get().applyProgress(e.payload)),
        listen<string>("model-download-complete", (e) => {
          forget(e.payload);
          void get().loadModels();
        }),
        listen<string>("model-extraction-started", (e) =>
          set((s) => {
            s.extractingModels[e.payload] = true;
          }),
        ),
        listen<string>("model-extraction-completed", (e) => {
          set((s) => {
            delete s.extractingModels[e.payload];
          });
          void get().loadModels();
        }),
        listen<{ model_id: string; error: string }>("model-extraction-failed", (e) =>
          set((s) => {
            delete s.extractingModels[e.payload.model_id];
            s.error = `Failed to extract model: ${e.payload.error}`;
          }),
        ),
        listen<string>("model-download-cancelled", (e) => forget(e.payload)),
        listen("model-deleted", reload),
        listen("model-state-changed", reload),
      ]);
    }

    return {
      ...initial,

      initialize() {
        if (get().initialized) return Promise.resolve();
        if (!initializing) {
          initializing = (async () => {
            // Listeners first, so no event between the loads and the subscriptions is lost.
            try {
              await registerListeners();
            } catch (e) {
              console.error("Failed to listen to model events:", e);
            }
            await Promise.all([
              get().loadModels(),
              get().loadCurrentModel(),
              get().checkFirstRun(),
            ]);
            set({ initialized: true });
          })().finally(() => {
            initializing = null;
          });
        }
        return initializing;
      },

      async loadModels() {
        try {
          const r = await commands.getAvailableModels();
          if (r.status === "ok") {
            set((s) => {
              s.models = r.data;
              s.error = null;
              const reported = new Set(r.data.filter((m) => m.is_downloading).map((m) => m.id));
              for (const id of reported) s.downloadingModels[id] = true;
              for (const id of Object.keys(s.downloadingModels)) {
                if (!reported.has(id) && !(id in s.downloadProgress))
                  delete s.downloadingModels[id];
              }
            });
          } else {
            set({ error: `Failed to load models: ${r.error}` });
          }
        } catch (e) {
          set({ error: `Failed to load models: ${errText(e)}` });
        } finally {
          set({ loading: false });
        }
      },

      async loadCurrentModel() {
        try {
          const r = await commands.getCurrentModel();
          if (r.status === "ok") set({ currentModel: r.data });
        } catch (e) {
          console.error("Failed to load current model:", e);
        }
      },

      async checkFirstRun() {
        try {
          const r = await commands.hasAnyModelsAvailable();
          if (r.status !== "ok") return false;
          set({ hasAnyModels: r.data, isFirstRun: !r.data });
          return !r.data;
        } catch (e) {
          console.error("Failed to check model availability:", e);
          return false;
        }
      },

      async selectModel(id) {
        set({ error: null });
        try {
          const r = await commands.setActiveModel(id);
          if (r.status === "ok") {
            set({ currentModel: id, isFirstRun: false, hasAnyModels: true });
            return true;
          }
          set({ error: `Failed to switch to model: ${r.error}` });
        } catch (e) {
          set({ error: `Failed to switch to model: ${errText(e)}` });
        }
        return false;
      },

      async downloadModel(id) {
        set((s) => {
          s.error = null;
          delete s.downloadErrors[id];
          s.downloadingModels[id] = true;
          s.downloadProgress[id] = { model_id: id, downloaded: 0, total: 0, percentage: 0 };
        });
        let failure: string;
        try {
          const r = await commands.downloadModel(id);
          if (r.status === "ok") return true;
          failure = r.error;
        } catch (e) {
          failure = errText(e);
        }
        set((s) => {
          s.error = `Failed to download model: ${failure}`;
          s.downloadErrors[id] = failure;
          delete s.downloadingModels[id];
        });
        return false;
      },

      async cancelDownload(id) {
        set({ error: null });
        try {
          const r = await commands.cancelDownload(id);
          if (r.status === "ok") {
            forget(id);
            await get().loadModels();
            return true;
          }
          set({ error: `Failed to cancel download: ${r.error}` });
        } catch (e) {
          set({ error: `Failed to cancel download: ${errText(e)}` });
        }
        return false;
      },

      async deleteModel(id) {
        set({ error: null });
        try {
          const r = await commands.deleteModel(id);
          if (r.status === "ok") {
            await get().loadModels();
            await get().loadCurrentModel();
            return true;
          }
          set({ error: `Failed to delete model: ${r.error}` });
        } catch (e) {
          set({ error: `Failed to delete model: ${errText(e)}` });
        }
        return false;
      },

      getModelInfo: (id) => get().models.find((m) => m.id === id),
      isModelDownloading: (id) => id in get().downloadingModels,
      isModelExtracting: (id) => id in get().extractingModels,
      getDownloadProgress: (id) => get().downloadProgress[id],
      setModels: (models) => set({ models }),
      setCurrentModel: (currentModel) => set({ currentModel }),
      setError: (error) => set({ error }),
      setLoading: (loading) => set({ loading }),

      applyProgress(p, now = Date.now()) {
        set((s) => {
          s.downloadProgress[p.model_id] = p;
          const old = s.downloadStats[p.model_id];
          const next = nextDownloadStats(old ? { ...old } : undefined, p.downloaded, now);
          if (!old || next.lastUpdate !== old.lastUpdate) s.downloadStats[p.model_id] = next;
        });
      },
    };
  }),
);

/** Test hook: drops the subscriptions and puts the store back to its start. */
export function resetModelStoreForTests(): void {
  for (const u of unlisteners) u();
  unlisteners = [];
  initializing = null;
  useModelStore.setState({ ...initial });
}
