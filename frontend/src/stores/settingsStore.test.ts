import { beforeEach, describe, expect, it, vi } from "vitest";
import { DefaultAudioDevice, initialSettingsState, useSettingsStore } from "./settingsStore";
import { deferred, fake } from "../test/fakeNative";
import { sampleSettings } from "../test/settings";

vi.mock("sonner", () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
import { toast } from "sonner";

const store = () => useSettingsStore.getState();

async function loaded(overrides = {}) {
  fake.answer("get_app_settings", sampleSettings(overrides));
  await store().refreshSettings();
  fake.calls = [];
}

beforeEach(() => {
  useSettingsStore.setState({ ...initialSettingsState, isUpdating: {} });
  vi.mocked(toast.error).mockClear();
});

describe("settings store loading", () => {
  it("fills the device fields and clears the loading flag", async () => {
    await loaded();
    const s = store().settings!;
    expect(s.selected_microphone).toBe("Default");
    expect(s.clamshell_microphone).toBe("Default");
    expect(s.selected_output_device).toBe("Default");
    expect(s.always_on_microphone).toBe(false);
    expect(store().isLoading).toBe(false);
  });

  it("clears the loading flag and keeps no snapshot when the first load fails", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.refuse("get_app_settings", "store broken");
    await store().refreshSettings();
    expect(store().settings).toBeNull();
    expect(store().isLoading).toBe(false);
    expect(err).toHaveBeenCalledWith("Failed to load settings:", "store broken");
    err.mockRestore();
  });

  it("heads both device lists with the one Default entry", async () => {
    fake.answer("get_available_microphones", [
      { index: "default", name: "Default", is_default: true },
      { index: "0", name: "USB Mic", is_default: false },
      { index: "1", name: "default", is_default: false },
      { index: "2", name: "Headset", is_default: false },
    ]);
    fake.refuse("get_available_output_devices", "Failed to list output devices: gone");
    await store().refreshAudioDevices();
    await store().refreshOutputDevices();
    expect(store().audioDevices.map((d) => d.name)).toEqual(["Default", "USB Mic", "Headset"]);
    expect(store().outputDevices).toEqual([DefaultAudioDevice]);
  });
});

describe("updateSetting", () => {
  it.each([
    ["push_to_talk", false, "change_ptt_setting", { enabled: false }],
    ["always_on_microphone", true, "update_microphone_mode", { alwaysOn: true }],
    ["audio_feedback_volume", 0.5, "change_audio_feedback_volume_setting", { volume: 0.5 }],
    ["selected_microphone", "Default", "set_selected_microphone", { deviceName: "default" }],
    ["selected_microphone", "", "set_selected_microphone", { deviceName: "default" }],
    ["selected_microphone", "USB Mic", "set_selected_microphone", { deviceName: "USB Mic" }],
    ["clamshell_microphone", "Default", "set_clamshell_microphone", { deviceName: "default" }],
    ["selected_output_device", null, "set_selected_output_device", { deviceName: "default" }],
    ["external_script_path", null, "change_external_script_path_setting", { path: null }],
    ["custom_words", ["Velmo"], "update_custom_words", { words: ["Velmo"] }],
    ["log_level", "debug", "set_log_level", { level: "debug" }],
    ["app_language", "ar", "change_app_language_setting", { language: "ar" }],
    ["post_process_selected_prompt_id", "p1", "set_post_process_selected_prompt", { id: "p1" }],
    ["show_tray_icon", false, "change_show_tray_icon_setting", { enabled: false }],
  ])("stores %s = %j through %s", async (key, value, cmd, args) => {
    await loaded();
    fake.answer(cmd, null);
    await store().updateSetting(key, value as never);
    expect(fake.calls).toEqual([{ cmd, args }]);
    expect(store().settings![key]).toEqual(value);
  });

  it("shows the new value at once and marks the key busy until the answer", async () => {
    await loaded();
    const answer = deferred();
    fake.on("change_debug_mode_setting", () => answer.promise);
    const done = store().updateSetting("debug_mode", true);
    expect(store().settings!.debug_mode).toBe(true);
    expect(store().isUpdatingKey("debug_mode")).toBe(true);
    answer.resolve(null);
    await done;
    expect(store().isUpdatingKey("debug_mode")).toBe(false);
  });

  it("sends the command before the first load and keeps the snapshot empty", async () => {
    fake.answer("change_ptt_setting", null);
    const done = store().updateSetting("push_to_talk", false);
    expect(store().isUpdatingKey("push_to_talk")).toBe(true);
    await done;
    expect(store().settings).toBeNull();
    expect(fake.commands()).toEqual(["change_ptt_setting"]);
    expect(store().isUpdatingKey("push_to_talk")).toBe(false);
  });

  it("changes keys without a command in the snapshot only", async () => {
    await loaded();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await store().updateSetting("history_limit", 10);
    await store().updateSetting("selected_model", "small");
    expect(store().settings!.history_limit).toBe(10);
    expect(store().settings!.selected_model).toBe("small");
    expect(fake.calls).toEqual([]);
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("No handler for setting:", "history_limit");
    warn.mockRestore();
  });

  it("puts back only the refused key and shows the program's error", async () => {
    await loaded({ always_on_microphone: false });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const answer = deferred();
    fake.on("update_microphone_mode", () => answer.promise);
    fake.answer("change_debug_mode_setting", null);
    const refused = store().updateSetting("always_on_microphone", true);
    await store().updateSetting("debug_mode", true);
    answer.reject("Failed to update microphone mode: Microphone stream already active");
    await refused;
    expect(store().settings!.always_on_microphone).toBe(false);
    expect(store().settings!.debug_mode).toBe(true);
    expect(store().isUpdatingKey("always_on_microphone")).toBe(false);
    expect(toast.error).toHaveBeenCalledWith(
      "Failed to update microphone mode: Microphone stream already active",
    );
    vi.mocked(console.error).mockRestore();
  });

  it.each([
    ["stored nothing", "USB Mic", "USB Mic"],
    ["stored the value before failing", "alsa_input.usb-mic", "alsa_input.usb-mic"],
    ["stored it, and the settings cannot be read back", null, "USB Mic"],
  ])("after an error answer shows what the program %s", async (_, stored, shown) => {
    await loaded({ selected_microphone: "USB Mic" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.refuse("set_selected_microphone", "Failed to update selected device: no such device");
    if (stored === null) fake.refuse("get_app_settings", "store broken");
    else fake.answer("get_app_settings", sampleSettings({ selected_microphone: stored }));
    await store().updateSetting("selected_microphone", "Other Mic");
    expect(store().settings!.selected_microphone).toBe(shown);
    expect(toast.error).toHaveBeenCalledWith("Failed to update selected device: no such device");
    vi.mocked(console.error).mockRestore();
  });

  it("puts the whole earlier snapshot back when the call throws", async () => {
    await loaded();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const before = store().settings;
    const cyclic: unknown[] = [];
    cyclic.push(cyclic);
    await store().updateSetting("custom_words", cyclic as never);
    expect(store().settings).toBe(before);
    expect(err.mock.calls[0][0]).toBe("Failed to update setting custom_words:");
    err.mockRestore();
  });

  it("resets to the default only once the defaults are loaded", async () => {
    await loaded({ selected_output_device: "Speakers" });
    fake.answer("set_selected_output_device", null);
    await store().resetSetting("selected_output_device");
    expect(fake.calls).toEqual([]);
    fake.answer("get_default_settings", sampleSettings());
    await store().loadDefaultSettings();
    await store().resetSetting("selected_output_device");
    expect(fake.callsOf("set_selected_output_device").map((c) => c.args)).toEqual([
      { deviceName: "default" },
    ]);
    expect(store().settings!.selected_output_device).toBeNull();
  });
});

describe("bindings and providers", () => {
  it.each([
    ["an error answer", () => Promise.reject("Binding cannot be empty"), "Binding cannot be empty"],
    [
      "success false with a text",
      () => ({ success: false, binding: null, error: "Failed to register shortcut: taken" }),
      "Failed to register shortcut: taken",
    ],
    [
      "success false without a text",
      () => ({ success: false, binding: null, error: null }),
      "Failed to update binding",
    ],
  ])("restores the previous shortcut after %s", async (_, answer, failure) => {
    await loaded();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.on("change_binding", answer);
    await expect(store().updateBinding("transcribe", "ctrl+k")).rejects.toBe(failure);
    expect(store().settings!.bindings.transcribe.current_binding).toBe("ctrl+space");
    expect(store().isUpdatingKey("binding_transcribe")).toBe(false);
    err.mockRestore();
  });

  it("keeps the new shortcut when there was none before", async () => {
    await loaded();
    const s = store().settings!;
    useSettingsStore.setState({
      settings: {
        ...s,
        bindings: { ...s.bindings, cancel: { ...s.bindings.cancel, current_binding: "" } },
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    fake.answer("change_binding", { success: false, binding: null, error: null });
    await expect(store().updateBinding("cancel", "f4")).rejects.toBe("Failed to update binding");
    expect(store().settings!.bindings.cancel.current_binding).toBe("f4");
    vi.mocked(console.error).mockRestore();
  });

  it("keeps earlier model names when a listing fails", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.answer("fetch_post_process_models", ["gpt-a", "gpt-b"]);
    expect(await store().fetchPostProcessModels("openai")).toEqual(["gpt-a", "gpt-b"]);
    fake.refuse("fetch_post_process_models", "HTTP 500");
    expect(await store().fetchPostProcessModels("openai")).toEqual([]);
    expect(store().postProcessModelOptions.openai).toEqual(["gpt-a", "gpt-b"]);
    expect(store().isUpdatingKey("post_process_models_fetch:openai")).toBe(false);
    err.mockRestore();
  });

  it("shows a refused API key as not saved and tells the user why", async () => {
    const stored = { post_process_api_keys: { openai: "sk-old" } };
    await loaded(stored);
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const why =
      "The API key was not saved: CryptProtectData failed: master key unavailable: the keyring has not answered yet";
    fake.refuse("change_post_process_api_key_setting", why);
    fake.answer("get_app_settings", sampleSettings(stored));
    await store().updatePostProcessSetting("api_key", "openai", "sk-new");
    expect(toast.error).toHaveBeenCalledWith(why);
    expect(err).toHaveBeenCalledWith("Failed to update post-process api key:", why);
    expect(store().settings).toMatchObject(stored);
    expect(store().isUpdatingKey("post_process_api_key:openai")).toBe(false);
    err.mockRestore();
  });

  it("stops a base URL change at the first refusal", async () => {
    await loaded();
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.refuse("change_post_process_base_url_setting", "URL must start with http:// or https://");
    await store().updatePostProcessBaseUrl("custom", "ftp://x");
    expect(fake.commands()).toEqual(["change_post_process_base_url_setting"]);
    expect(err).toHaveBeenCalledWith(
      "Failed to persist base URL:",
      "URL must start with http:// or https://",
    );
    fake.answer("change_post_process_base_url_setting", null);
    fake.answer("change_post_process_model_setting", null);
    fake.answer("get_app_settings", sampleSettings());
    fake.calls = [];
    await store().updatePostProcessBaseUrl("custom", "http://127.0.0.1:8080/v1");
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([
      [
        "change_post_process_base_url_setting",
        { providerId: "custom", baseUrl: "http://127.0.0.1:8080/v1" },
      ],
      ["change_post_process_model_setting", { providerId: "custom", model: "" }],
      ["get_app_settings", {}],
    ]);
    err.mockRestore();
  });
});
