// Shared set-up of the screen tests: the stores back at their start, the fake native end
// answering what the screens read, and a wait that also works under fake timers.
import { act } from "@testing-library/react";
import { vi } from "vitest";
import { resetBridgeForTests } from "../lib/bridge";
import type { AppSettings, ModelInfo } from "../lib/types";
import { resetModelStoreForTests, useModelStore } from "../stores/modelStore";
import { resetSettingsStoreForTests } from "../stores/settingsStore";
import { resetShellForTests } from "../components/shell/pageStart";
import { fake } from "./fakeNative";
import { modelInfo, sampleSettings } from "./settings";

export const model = (id: string, extra: Partial<ModelInfo> = {}): ModelInfo =>
  modelInfo(id, { url: `http://127.0.0.1:9/${id}.bin`, ...extra });

export function resetStores(): void {
  resetBridgeForTests();
  resetModelStoreForTests();
  resetSettingsStoreForTests();
  resetShellForTests();
}

/** Answers the settings reads and every setting change with success. */
export function answerSettings(overrides: Partial<AppSettings> = {}): AppSettings {
  const settings = sampleSettings(overrides);
  fake.answer("get_app_settings", settings);
  fake.answer("get_default_settings", sampleSettings());
  fake.answer("check_custom_sounds", { start: false, stop: false });
  for (const cmd of Object.keys(CHANGE_COMMANDS)) fake.answer(cmd, null);
  return settings;
}

const CHANGE_COMMANDS = Object.fromEntries(
  [
    "change_ptt_setting",
    "change_audio_feedback_setting",
    "change_audio_feedback_volume_setting",
    "change_start_hidden_setting",
    "change_autostart_setting",
    "change_show_tray_icon_setting",
    "change_overlay_position_setting",
    "change_paste_method_setting",
    "change_typing_tool_setting",
    "change_external_script_path_setting",
    "change_clipboard_handling_setting",
    "change_auto_submit_setting",
    "change_auto_submit_key_setting",
    "update_custom_words",
    "change_append_trailing_space_setting",
    "change_text_cleanup_setting",
    "change_mute_while_recording_setting",
    "change_selected_language_setting",
    "change_translate_to_english_setting",
    "change_debug_mode_setting",
    "change_app_language_setting",
    "set_selected_microphone",
    "set_selected_output_device",
    "suspend_binding",
    "resume_binding",
    "initialize_input_simulator",
    "initialize_shortcuts",
  ].map((c) => [c, true]),
);

/** Puts a catalogue and an active model into the model store. */
export function setCatalogue(models: ModelInfo[], current = ""): void {
  useModelStore.setState({ models, currentModel: current, loading: false });
}

/** Lets answers and effects run; advances fake timers by `ms` when they are installed. */
export async function flush(ms = 0): Promise<void> {
  await act(async () => {
    if (vi.isFakeTimers()) {
      await vi.advanceTimersByTimeAsync(ms);
    } else {
      for (let i = 0; i < 10; i++) await Promise.resolve();
      await new Promise((r) => setTimeout(r, ms));
    }
  });
}

/** Sets the platform the native side reports. */
export function setPlatform(os: string): void {
  window.__VELMO_PLATFORM__ = { os, arch: "x86_64", label: "main" };
}
