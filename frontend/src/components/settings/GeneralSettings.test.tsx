import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { textService } from "../../i18n";
import { useModelStore } from "../../stores/modelStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { deferred, fake } from "../../test/fakeNative";
import {
  answerSettings,
  flush,
  model,
  resetStores,
  setCatalogue,
  setPlatform,
} from "../../test/screens";
import { FIRST_USE_KEY, FirstUseBanner } from "./FirstUseBanner";
import { GeneralSettings, volumeLabel } from "./GeneralSettings";
import { ModelStatusBadge } from "./ModelStatusBadge";

const badge = () => document.querySelector("[data-status]")?.getAttribute("data-status") ?? "none";
const stateEvent = (event_type: string, model_id = "other") =>
  fake.emit("model-state-changed", { event_type, model_id, model_name: model_id });
const rowOf = (title: string) =>
  screen.getByText(title).closest("[data-setting-row]") as HTMLElement;

beforeEach(async () => {
  resetStores();
  setPlatform("linux");
  localStorage.clear();
  await textService.changeLanguage("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("model status badge", () => {
  it.each([
    ["the loaded model is the active one", "small", "ready"],
    ["another model is loaded", "turbo", "unloaded"],
    ["nothing is loaded", null, "unloaded"],
  ])("when %s (loaded %j) it reads %s", async (_, loaded, status) => {
    setCatalogue([model("small")], "small");
    fake.answer("get_transcription_model_status", loaded);
    render(<ModelStatusBadge />);
    await flush();
    expect(badge()).toBe(status);
  });

  it("keeps its status on an error answer and shows an error when the query fails outright", async () => {
    setCatalogue([model("small")], "small");
    fake.refuse("get_transcription_model_status", "not now");
    render(<ModelStatusBadge />);
    await flush();
    expect(badge()).toBe("loading");
    fake.on("get_transcription_model_status", () => {
      throw new Error("bridge gone");
    });
    // The command client turns a page exception into a rejection.
    useModelStore.setState({ currentModel: "turbo" });
    await flush();
    expect(badge()).toBe("error");
  });

  it("follows every model event whichever model it names, the last answer deciding", async () => {
    setCatalogue([model("small")], "small");
    const query = deferred<string | null>();
    fake.on("get_transcription_model_status", () => query.promise);
    render(<ModelStatusBadge />);
    await flush();
    for (const [event, status] of [
      ["loading_started", "loading"],
      ["loading_completed", "ready"],
      ["unloaded", "unloaded"],
      ["loading_failed", "error"],
      ["something_else", "error"],
    ]) {
      stateEvent(event);
      await flush();
      expect(badge()).toBe(status);
    }
    query.resolve("small");
    await flush();
    expect(badge()).toBe("ready");
  });

  it("draws nothing without an active model", async () => {
    render(<ModelStatusBadge />);
    await flush();
    expect(badge()).toBe("none");
    expect(fake.callsOf("get_transcription_model_status")).toEqual([]);
  });
});

describe("first-use banner", () => {
  it.each([
    ["the binding as stored", "ctrl+alt+k", "ctrl+alt+k"],
    ["Ctrl + Space without a binding", null, "Ctrl + Space"],
  ])("shows %s", async (_, stored, shown) => {
    const s = answerSettings();
    if (stored) s.bindings.transcribe.current_binding = stored;
    else s.bindings = {};
    render(<FirstUseBanner />);
    await flush();
    expect(screen.getByText(shown).tagName).toBe("KBD");
  });

  it("stays closed once closed, also after a new start", async () => {
    answerSettings();
    const first = render(<FirstUseBanner />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(localStorage.getItem(FIRST_USE_KEY)).toBe("true");
    expect(screen.queryByText(/All set!/)).toBeNull();
    first.unmount();
    render(<FirstUseBanner />);
    await flush();
    expect(screen.queryByText(/All set!/)).toBeNull();
  });
});

describe("General screen", () => {
  async function renderScreen(overrides = {}) {
    answerSettings(overrides);
    fake.answer("get_transcription_model_status", null);
    await useSettingsStore.getState().initialize();
    useSettingsStore.setState({
      audioDevices: [
        { index: "default", name: "Default", is_default: true },
        { index: "0", name: "USB Mic", is_default: false },
      ],
      outputDevices: [{ index: "default", name: "Default", is_default: true }],
    });
    fake.answer("get_available_microphones", [{ index: "0", name: "USB Mic", is_default: false }]);
    render(<GeneralSettings />);
    await flush();
  }

  it("dims the output device and the volume while audio feedback is off", async () => {
    await renderScreen({ audio_feedback: false });
    const output = rowOf("Output Device");
    const volume = rowOf("Volume");
    const controls = () => [...output.querySelectorAll("button")];
    expect(controls()).toHaveLength(2);
    expect(controls().every((b) => b.disabled)).toBe(true);
    expect(within(volume).getByRole("slider")).toBeDisabled();
    fireEvent.click(within(rowOf("Audio Feedback")).getByRole("checkbox"));
    await flush();
    expect(fake.callsOf("change_audio_feedback_setting").map((c) => c.args)).toEqual([
      { enabled: true },
    ]);
    expect(within(volume).getByRole("slider")).toBeEnabled();
    expect(controls().every((b) => !b.disabled)).toBe(true);
  });

  it.each([
    [0.25, "25%"],
    [0.3, "30%"],
    [1, "100%"],
    [0, "0%"],
  ])("volume %s reads %s", (v, text) => {
    expect(volumeLabel(v)).toBe(text);
  });

  it("sends each volume step at once", async () => {
    await renderScreen({ audio_feedback_volume: 0.3 });
    const slider = within(rowOf("Volume")).getByRole("slider");
    expect(within(rowOf("Volume")).getByText("30%")).toBeInTheDocument();
    for (const v of ["0.4", "0.5", "0.6"]) fireEvent.change(slider, { target: { value: v } });
    await flush();
    expect(fake.callsOf("change_audio_feedback_volume_setting").map((c) => c.args.volume)).toEqual([
      0.4, 0.5, 0.6,
    ]);
  });

  it.each([
    ["its stable id", "alsa_input.usb-0d8c_USB_Mic-00.mono-fallback", "USB Mic"],
    ["its description", "USB Mic", "USB Mic"],
    ["no device", "default", "Default"],
    ["a device that is gone", "alsa_input.gone", "Select microphone..."],
  ])("shows the microphone stored by %s", async (_, stored, shown) => {
    await renderScreen({ selected_microphone: stored });
    useSettingsStore.setState({
      audioDevices: [
        { index: "default", name: "Default", is_default: true, id: "default" },
        {
          index: "0",
          name: "USB Mic",
          is_default: false,
          id: "alsa_input.usb-0d8c_USB_Mic-00.mono-fallback",
        },
      ],
    });
    await flush();
    expect(within(rowOf("Microphone")).getByRole("button", { name: shown })).toBeInTheDocument();
  });

  it('sends "default" for the Default microphone, from the list and from the reset button', async () => {
    await renderScreen({ selected_microphone: "USB Mic" });
    const row = rowOf("Microphone");
    fireEvent.click(within(row).getByRole("button", { name: /USB Mic/ }));
    await flush();
    expect(fake.callsOf("get_available_microphones")).toHaveLength(1);
    fireEvent.click(within(row).getByRole("option", { name: "Default" }));
    await flush();
    fireEvent.click(within(row).getByRole("button", { name: "Reset" }));
    await flush();
    expect(fake.callsOf("set_selected_microphone").map((c) => c.args.deviceName)).toEqual([
      "default",
      "default",
    ]);
  });

  it("without an active model keeps the General and Sound groups and lists the models to choose", async () => {
    setCatalogue([model("small", { is_downloaded: true }), model("turbo")], "");
    await renderScreen();
    expect(screen.getByText("General")).toBeInTheDocument();
    expect(screen.getByText("Sound")).toBeInTheDocument();
    expect(badge()).toBe("none");
    expect(screen.getByText("No model selected")).toBeInTheDocument();
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Whisper Small",
      "Whisper Turbo",
    ]);
    expect(screen.queryByText("Language")).toBeNull();
  });
});
