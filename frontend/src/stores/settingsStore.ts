// The main page's copy of the settings, with optimistic updates and busy flags.
import { create } from "zustand";
import { immer } from "zustand/middleware/immer";
import { useEffect } from "react";
import { toast } from "sonner";
import { commands, type CommandResult } from "../lib/commands";
import type { AppSettings, AudioDevice, CustomSounds } from "../lib/types";

export const DefaultAudioDevice: AudioDevice = Object.freeze({
  index: "default",
  name: "Default",
  is_default: true,
});

type Sender = (value: unknown) => Promise<unknown>;
const device = (allowEmpty: boolean) => (v: unknown) =>
  v === "Default" || (allowEmpty && (v === "" || v === null || v === undefined)) ? "default" : v;
const toDefault = device(true);
const toDefaultStrict = device(false);

/** Settings key -> the command that stores it. */
export const SettingCommandTable: Record<string, Sender> = {
  always_on_microphone: (v) => commands.updateMicrophoneMode(v as boolean),
  audio_feedback: (v) => commands.changeAudioFeedbackSetting(v as boolean),
  audio_feedback_volume: (v) => commands.changeAudioFeedbackVolumeSetting(v as number),
  sound_theme: (v) => commands.changeSoundThemeSetting(v as string),
  start_hidden: (v) => commands.changeStartHiddenSetting(v as boolean),
  autostart_enabled: (v) => commands.changeAutostartSetting(v as boolean),
  update_checks_enabled: (v) => commands.changeUpdateChecksSetting(v as boolean),
  push_to_talk: (v) => commands.changePttSetting(v as boolean),
  selected_microphone: (v) => commands.setSelectedMicrophone(toDefault(v) as string),
  clamshell_microphone: (v) => commands.setClamshellMicrophone(toDefaultStrict(v) as string),
  selected_output_device: (v) => commands.setSelectedOutputDevice(toDefault(v) as string),
  translate_to_english: (v) => commands.changeTranslateToEnglishSetting(v as boolean),
  selected_language: (v) => commands.changeSelectedLanguageSetting(v as string),
  overlay_position: (v) => commands.changeOverlayPositionSetting(v as string),
  debug_mode: (v) => commands.changeDebugModeSetting(v as boolean),
  custom_words: (v) => commands.updateCustomWords(v as string[]),
  word_correction_threshold: (v) => commands.changeWordCorrectionThresholdSetting(v as number),
  paste_method: (v) => commands.changePasteMethodSetting(v as string),
  typing_tool: (v) => commands.changeTypingToolSetting(v as string),
  external_script_path: (v) => commands.changeExternalScriptPathSetting(v as string | null),
  clipboard_handling: (v) => commands.changeClipboardHandlingSetting(v as string),
  auto_submit: (v) => commands.changeAutoSubmitSetting(v as boolean),
  auto_submit_key: (v) => commands.changeAutoSubmitKeySetting(v as string),
  post_process_enabled: (v) => commands.changePostProcessEnabledSetting(v as boolean),
  post_process_selected_prompt_id: (v) => commands.setPostProcessSelectedPrompt(v as string),
  mute_while_recording: (v) => commands.changeMuteWhileRecordingSetting(v as boolean),
  append_trailing_space: (v) => commands.changeAppendTrailingSpaceSetting(v as boolean),
  text_cleanup_enabled: (v) => commands.changeTextCleanupSetting(v as boolean),
  log_level: (v) => commands.setLogLevel(v as string),
  app_language: (v) => commands.changeAppLanguageSetting(v as string),
  experimental_enabled: (v) => commands.changeExperimentalEnabledSetting(v as boolean),
  show_tray_icon: (v) => commands.changeShowTrayIconSetting(v as boolean),
};

const SILENT_KEYS = new Set(["bindings", "selected_model"]);

export type PostProcessKind = "base_url" | "api_key" | "model";

export interface SettingsState {
  settings: AppSettings | null;
  defaultSettings: AppSettings | null;
  isLoading: boolean;
  isUpdating: Record<string, boolean>;
  audioDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  customSounds: CustomSounds;
  postProcessModelOptions: Record<string, string[]>;

  initialize(): Promise<void>;
  refreshSettings(): Promise<void>;
  loadDefaultSettings(): Promise<void>;
  refreshAudioDevices(): Promise<void>;
  refreshOutputDevices(): Promise<void>;
  checkCustomSounds(): Promise<void>;
  playTestSound(soundType: string): Promise<void>;
  getSetting<K extends keyof AppSettings>(key: K): AppSettings[K] | undefined;
  isUpdatingKey(key: string): boolean;
  updateSetting<K extends keyof AppSettings>(key: K, value: AppSettings[K]): Promise<void>;
  resetSetting(key: keyof AppSettings): Promise<void>;
  updateBinding(id: string, binding: string): Promise<void>;
  resetBinding(id: string): Promise<void>;
  setPostProcessProvider(providerId: string): Promise<void>;
  updatePostProcessSetting(kind: PostProcessKind, providerId: string, value: string): Promise<void>;
  updatePostProcessBaseUrl(providerId: string, baseUrl: string): Promise<void>;
  updatePostProcessApiKey(providerId: string, apiKey: string): Promise<void>;
  updatePostProcessModel(providerId: string, model: string): Promise<void>;
  fetchPostProcessModels(providerId: string): Promise<string[]>;
  setPostProcessModelOptions(providerId: string, models: string[]): void;
  setSettings(settings: AppSettings | null): void;
  setDefaultSettings(settings: AppSettings | null): void;
  setLoading(loading: boolean): void;
  setUpdating(key: string, updating: boolean): void;
  setAudioDevices(devices: AudioDevice[]): void;
  setOutputDevices(devices: AudioDevice[]): void;
  setCustomSounds(sounds: CustomSounds): void;
}

function withDeviceDefaults(s: AppSettings): AppSettings {
  return {
    ...s,
    always_on_microphone: s.always_on_microphone ?? false,
    selected_microphone: s.selected_microphone ?? "Default",
    clamshell_microphone: s.clamshell_microphone ?? "Default",
    selected_output_device: s.selected_output_device ?? "Default",
  };
}

function deviceList(list: AudioDevice[]): AudioDevice[] {
  return [DefaultAudioDevice, ...list.filter((d) => d.name !== "Default" && d.name !== "default")];
}

/** One key of the settings the program has stored, or nothing when they cannot be read. */
async function storedValue(key: string): Promise<{ has: boolean; value: unknown } | null> {
  try {
    const r = await commands.getAppSettings();
    if (r.status !== "ok") return null;
    const rec = withDeviceDefaults(r.data) as unknown as Record<string, unknown>;
    return { has: Object.prototype.hasOwnProperty.call(rec, key), value: rec[key] };
  } catch {
    return null;
  }
}

const errorText = (r: CommandResult<unknown>) => (r.status === "error" ? r.error : "");

export const initialSettingsState = {
  settings: null,
  defaultSettings: null,
  isLoading: true,
  isUpdating: {},
  audioDevices: [],
  outputDevices: [],
  customSounds: { start: false, stop: false },
  postProcessModelOptions: {},
};

let firstLoad: Promise<void> | null = null;

export const useSettingsStore = create<SettingsState>()(
  immer((set, get) => ({
    ...initialSettingsState,

    initialize() {
      // Every view obtained during the first load shares that load.
      firstLoad ??= Promise.all([
        get().loadDefaultSettings(),
        get().refreshSettings(),
        get().checkCustomSounds(),
      ])
        .then(() => undefined)
        .finally(() => {
          firstLoad = null;
        });
      return firstLoad;
    },

    async refreshSettings() {
      try {
        const r = await commands.getAppSettings();
        if (r.status === "ok") {
          set({ settings: withDeviceDefaults(r.data), isLoading: false });
        } else {
          console.error("Failed to load settings:", r.error);
          set({ isLoading: false });
        }
      } catch (e) {
        console.error("Failed to load settings:", e);
        set({ isLoading: false });
      }
    },

    async loadDefaultSettings() {
      try {
        const r = await commands.getDefaultSettings();
        if (r.status === "ok") set({ defaultSettings: r.data });
        else console.error("Failed to load default settings:", r.error);
      } catch (e) {
        console.error("Failed to load default settings:", e);
      }
    },

    async refreshAudioDevices() {
      try {
        const r = await commands.getAvailableMicrophones();
        set({ audioDevices: r.status === "ok" ? deviceList(r.data) : [DefaultAudioDevice] });
      } catch (e) {
        console.error("Failed to load audio devices:", e);
        set({ audioDevices: [DefaultAudioDevice] });
      }
    },

    async refreshOutputDevices() {
      try {
        const r = await commands.getAvailableOutputDevices();
        set({ outputDevices: r.status === "ok" ? deviceList(r.data) : [DefaultAudioDevice] });
      } catch (e) {
        console.error("Failed to load output devices:", e);
        set({ outputDevices: [DefaultAudioDevice] });
      }
    },

    async checkCustomSounds() {
      try {
        const sounds = await commands.checkCustomSounds();
        set({ customSounds: sounds });
      } catch (e) {
        console.error("Failed to check custom sounds:", e);
      }
    },

    async playTestSound(soundType) {
      try {
        await commands.playTestSound(soundType);
      } catch (e) {
        console.error(`Failed to play test sound (${soundType}):`, e);
      }
    },

    getSetting(key) {
      return get().settings?.[key];
    },

    isUpdatingKey(key) {
      return get().isUpdating[key] ?? false;
    },

    async updateSetting(key, value) {
      const before = get().settings;
      const hadKey = before !== null && Object.prototype.hasOwnProperty.call(before, key);
      const previous = before?.[key];
      set((s) => {
        s.isUpdating[key as string] = true;
        if (s.settings) (s.settings as Record<string, unknown>)[key as string] = value;
      });
      try {
        const send = SettingCommandTable[key as string];
        if (send) {
          const r = (await send(value)) as CommandResult<unknown>;
          if (r && r.status === "error") {
            // The program refused the value: show the one it has stored (a command may have
            // stored the value before the step that failed), and tell the user.
            console.error(`Failed to update setting ${String(key)}:`, r.error);
            const stored = await storedValue(key as string);
            set((s) => {
              if (!s.settings) return;
              const rec = s.settings as Record<string, unknown>;
              const has = stored ? stored.has : hadKey;
              if (has) rec[key as string] = stored ? stored.value : previous;
              else delete rec[key as string];
            });
            toast.error(errorText(r));
          }
        } else if (!SILENT_KEYS.has(key as string)) {
          console.warn("No handler for setting:", key);
        }
      } catch (e) {
        console.error(`Failed to update setting ${String(key)}:`, e);
        if (before) set({ settings: before });
      } finally {
        set((s) => {
          s.isUpdating[key as string] = false;
        });
      }
    },

    async resetSetting(key) {
      const defaults = get().defaultSettings;
      if (!defaults || !Object.prototype.hasOwnProperty.call(defaults, key)) return;
      await get().updateSetting(key, defaults[key]);
    },

    async updateBinding(id, binding) {
      const busy = `binding_${id}`;
      const previous = get().settings?.bindings?.[id]?.current_binding;
      set((s) => {
        s.isUpdating[busy] = true;
        const b = s.settings?.bindings?.[id];
        if (b) b.current_binding = binding;
      });
      try {
        const r = await commands.changeBinding(id, binding);
        if (r.status === "error") throw r.error;
        if (!r.data.success) throw r.data.error || "Failed to update binding";
      } catch (e) {
        console.error(`Failed to update binding ${id}:`, e);
        if (previous) {
          set((s) => {
            const b = s.settings?.bindings?.[id];
            if (b) b.current_binding = previous;
          });
        }
        throw e;
      } finally {
        set((s) => {
          s.isUpdating[busy] = false;
        });
      }
    },

    async resetBinding(id) {
      const busy = `binding_${id}`;
      get().setUpdating(busy, true);
      try {
        await commands.resetBinding(id);
        await get().refreshSettings();
      } catch (e) {
        console.error(`Failed to reset binding ${id}:`, e);
      } finally {
        get().setUpdating(busy, false);
      }
    },

    async setPostProcessProvider(providerId) {
      const busy = "post_process_provider_id";
      const previous = get().settings?.post_process_provider_id;
      set((s) => {
        s.isUpdating[busy] = true;
        if (s.settings) s.settings.post_process_provider_id = providerId;
        s.postProcessModelOptions[providerId] = [];
      });
      try {
        await commands.setPostProcessProvider(providerId);
        await get().refreshSettings();
      } catch (e) {
        console.error("Failed to set post-process provider:", e);
        if (previous !== undefined) {
          set((s) => {
            if (s.settings) s.settings.post_process_provider_id = previous;
          });
        }
      } finally {
        get().setUpdating(busy, false);
      }
    },

    async updatePostProcessSetting(kind, providerId, value) {
      const busy = `post_process_${kind}:${providerId}`;
      get().setUpdating(busy, true);
      try {
        let r: CommandResult<unknown> | undefined;
        if (kind === "base_url")
          r = await commands.changePostProcessBaseUrlSetting(providerId, value);
        else if (kind === "api_key")
          r = await commands.changePostProcessApiKeySetting(providerId, value);
        else if (kind === "model")
          r = await commands.changePostProcessModelSetting(providerId, value);
        if (r && r.status === "error") {
          // Not saved (a key the keyring cannot protect now, for one): the stored value comes
          // back below, and the user is told.
          console.error(`Failed to update post-process ${kind.replace("_", " ")}:`, r.error);
          toast.error(errorText(r));
        }
        await get().refreshSettings();
      } catch (e) {
        console.error(`Failed to update post-process ${kind.replace("_", " ")}:`, e);
      } finally {
        get().setUpdating(busy, false);
      }
    },

    async updatePostProcessBaseUrl(providerId, baseUrl) {
      const busy = `post_process_base_url:${providerId}`;
      get().setUpdating(busy, true);
      try {
        const r = await commands.changePostProcessBaseUrlSetting(providerId, baseUrl);
        if (r.status === "error") {
          console.error("Failed to persist base URL:", r.error);
          return;
        }
        const m = await commands.changePostProcessModelSetting(providerId, "");
        if (m.status === "error") {
          console.error("Failed to reset model setting:", m.error);
          return;
        }
        get().setPostProcessModelOptions(providerId, []);
        await get().refreshSettings();
      } catch (e) {
        console.error("Failed to update post-process base URL:", e);
      } finally {
        get().setUpdating(busy, false);
      }
    },

    async updatePostProcessApiKey(providerId, apiKey) {
      get().setPostProcessModelOptions(providerId, []);
      await get().updatePostProcessSetting("api_key", providerId, apiKey);
    },

    async updatePostProcessModel(providerId, model) {
      await get().updatePostProcessSetting("model", providerId, model);
    },

    async fetchPostProcessModels(providerId) {
      const busy = `post_process_models_fetch:${providerId}`;
      get().setUpdating(busy, true);
      try {
        const r = await commands.fetchPostProcessModels(providerId);
        if (r.status === "ok") {
          get().setPostProcessModelOptions(providerId, r.data);
          return r.data;
        }
        console.error("Failed to fetch models:", r.error);
        return [];
      } catch (e) {
        console.error("Failed to fetch models:", e);
        return [];
      } finally {
        get().setUpdating(busy, false);
      }
    },

    setPostProcessModelOptions(providerId, models) {
      set((s) => {
        s.postProcessModelOptions[providerId] = models;
      });
    },
    setSettings: (settings) => set({ settings }),
    setDefaultSettings: (defaultSettings) => set({ defaultSettings }),
    setLoading: (isLoading) => set({ isLoading }),
    setUpdating(key, updating) {
      set((s) => {
        s.isUpdating[key] = updating;
      });
    },
    setAudioDevices: (audioDevices) => set({ audioDevices }),
    setOutputDevices: (outputDevices) => set({ outputDevices }),
    setCustomSounds: (customSounds) => set({ customSounds }),
  })),
);

/** What a screen uses; obtaining it while the first load is pending starts that load. */
export function useSettings() {
  const store = useSettingsStore();
  const { isLoading, initialize } = store;
  useEffect(() => {
    if (isLoading) void initialize();
    // Only when the element first obtains its view.
  }, []);
  return {
    settings: store.settings,
    isLoading: store.isLoading,
    isUpdating: store.isUpdatingKey,
    audioDevices: store.audioDevices,
    outputDevices: store.outputDevices,
    audioFeedbackEnabled: store.settings?.audio_feedback ?? false,
    postProcessModelOptions: store.postProcessModelOptions,
    updateSetting: store.updateSetting,
    resetSetting: store.resetSetting,
    refreshSettings: store.refreshSettings,
    refreshAudioDevices: store.refreshAudioDevices,
    refreshOutputDevices: store.refreshOutputDevices,
    updateBinding: store.updateBinding,
    resetBinding: store.resetBinding,
    getSetting: store.getSetting,
    setPostProcessProvider: store.setPostProcessProvider,
    updatePostProcessBaseUrl: store.updatePostProcessBaseUrl,
    updatePostProcessApiKey: store.updatePostProcessApiKey,
    updatePostProcessModel: store.updatePostProcessModel,
    fetchPostProcessModels: store.fetchPostProcessModels,
  };
}

export type SettingsView = ReturnType<typeof useSettings>;

/** Test hook: forgets a first load still under way and puts the store back to its start. */
export function resetSettingsStoreForTests(): void {
  firstLoad = null;
  useSettingsStore.setState({ ...initialSettingsState, isUpdating: {} });
}
