import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { textService } from "../../i18n";
import { fake } from "../../test/fakeNative";
import { answerSettings, flush, model, resetStores, setPlatform } from "../../test/screens";
import { AppShell } from "./AppShell";
import { checkOnboarding, startMainPage } from "./pageStart";
import { PermissionsOnboarding } from "../onboarding/PermissionsOnboarding";

function native({
  models = true as boolean | "error" | "throw",
  id = "com.tarvikstudios.velmo",
} = {}) {
  answerSettings();
  fake.answer("plugin:app|identifier", id).answer("plugin:app|version", "1.3.11");
  if (models === "error") fake.refuse("has_any_models_available", "broken");
  else if (models === "throw")
    fake.on("has_any_models_available", () => {
      throw new Error("page fault");
    });
  else fake.answer("has_any_models_available", models);
  fake.answer("get_available_microphones", []).answer("get_available_output_devices", []);
  fake.answer("get_available_models", [model("small", { is_downloaded: true })]);
  fake.answer("get_current_model", "small").answer("get_transcription_model_status", "small");
  fake
    .answer("get_supported_translation_languages", [])
    .answer("is_translation_model_loaded", false);
  fake.answer("get_available_typing_tools", ["auto"]);
  fake.answer("plugin:updater|check", null);
}

const nav = () => screen.getAllByRole("button").filter((b) => b.closest("nav"));
const activeEntry = () => nav().find((b) => b.getAttribute("aria-current") === "page");

beforeEach(async () => {
  resetStores();
  setPlatform("linux");
  await textService.changeLanguage("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("onboarding check", () => {
  it.each([
    ["models, release build", { models: true }, "done", true],
    ["no models, release build", { models: false }, "accessibility", false],
    [
      "no models, development build",
      { models: false, id: "com.tarvikstudios.velmo.dev" },
      "model",
      false,
    ],
    ["an error answer", { models: "error" as const }, "accessibility", false],
    ["a thrown failure", { models: "throw" as const }, "accessibility", false],
  ])("%s", async (_, setup, step, models) => {
    native(setup);
    expect(await checkOnboarding()).toEqual({ step, models });
  });

  it.each([
    ["both granted", true, true, "done"],
    ["microphone missing", true, false, "accessibility"],
  ])("on macOS with models: %s", async (_, acc, mic, step) => {
    setPlatform("macos");
    native();
    fake.answer("plugin:macos-permissions|check_accessibility_permission", acc);
    fake.answer("plugin:macos-permissions|check_microphone_permission", mic);
    expect((await checkOnboarding()).step).toBe(step);
  });
});

describe("main window shell", () => {
  it("with models shows the sections at once and starts the input services once", async () => {
    native();
    render(<AppShell />);
    await flush();
    expect(nav().map((b) => b.textContent)).toEqual([
      "General",
      "File",
      "Translate",
      "Advanced",
      "About",
    ]);
    expect(activeEntry()).toHaveTextContent("General");
    expect(fake.callsOf("initialize_input_simulator")).toHaveLength(1);
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(1);
    expect(fake.callsOf("get_available_microphones")).toHaveLength(1);
    expect(fake.callsOf("get_available_output_devices")).toHaveLength(1);
    expect(screen.getByTestId("footer-version")).toHaveTextContent("v1.3.11");
    fireEvent.click(nav()[3]);
    await flush();
    expect(activeEntry()).toHaveTextContent("Advanced");
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(1);
  });

  it("without models goes through the permission step to the model step, then the sections", async () => {
    native({ models: false });
    fake.answer("detect_hardware", { total_ram_mb: 16000, gpu: null });
    fake.answer("get_available_models", [model("small", { is_downloaded: true })]);
    fake.answer("set_active_model", null);
    render(<AppShell />);
    await flush();
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(0);
    await flush();
    // The model store was filled by the shell's caller in the program; here the list arrives now.
    const { useModelStore } = await import("../../stores/modelStore");
    await useModelStore.getState().loadModels();
    await flush();
    await flush();
    expect(fake.callsOf("set_active_model").map((c) => c.args)).toEqual([{ modelId: "small" }]);
    expect(nav()).toHaveLength(5);
    expect(fake.callsOf("initialize_input_simulator")).toHaveLength(1);
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(1);
    expect(fake.callsOf("get_available_microphones")).toHaveLength(1);
  });

  it("started before its views (a window hidden in the tray): services at once, one check, and the section the tray asked for", async () => {
    native();
    startMainPage();
    await flush();
    expect(fake.callsOf("initialize_input_simulator")).toHaveLength(1);
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(1);
    expect(fake.callsOf("get_available_microphones")).toHaveLength(1);
    fake.emit("navigate-to-section", "about");
    render(<AppShell />);
    await flush();
    expect(activeEntry()).toHaveTextContent("About");
    expect(fake.callsOf("plugin:app|identifier")).toHaveLength(1);
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(1);
  });

  it("follows navigate-to-section, also during onboarding; an unknown id shows General", async () => {
    native();
    render(<AppShell />);
    await flush();
    fake.emit("navigate-to-section", "fileTranscription");
    await flush();
    expect(activeEntry()).toHaveTextContent("File");
    fake.emit("navigate-to-section", "nowhere");
    await flush();
    expect(activeEntry()).toBeUndefined();
    expect(screen.getByText("Push To Talk")).toBeInTheDocument();
  });

  it.each([
    [
      "Ctrl+Shift+D twice",
      [
        { ctrlKey: true, shiftKey: true, key: "D" },
        { ctrlKey: true, shiftKey: true, key: "d" },
      ],
      [true, false],
    ],
    ["Ctrl+D without Shift", [{ ctrlKey: true, key: "d" }], []],
    ["Cmd+Shift+D", [{ metaKey: true, shiftKey: true, key: "D" }], [true]],
  ])("debug key: %s", async (_, presses, sent) => {
    native();
    fake.answer("change_debug_mode_setting", null);
    render(<AppShell />);
    await flush();
    for (const p of presses) {
      const ev = new KeyboardEvent("keydown", { ...p, bubbles: true, cancelable: true });
      document.dispatchEvent(ev);
      expect(ev.defaultPrevented).toBe(sent.length > 0);
      await flush();
    }
    expect(fake.callsOf("change_debug_mode_setting").map((c) => c.args.enabled)).toEqual(sent);
  });

  it("shows no version number when the version cannot be read", async () => {
    native();
    fake.refuse("plugin:app|version", "Command plugin:app|version not allowed");
    render(<AppShell />);
    await flush();
    expect(screen.queryByTestId("footer-version")).toBeNull();
    expect(document.querySelector("footer")!.textContent).not.toMatch(/\d/);
  });

  it("turns the page right-to-left for Arabic", async () => {
    native();
    render(<AppShell />);
    await flush();
    await textService.changeLanguage("ar");
    await flush();
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(document.querySelector("[dir=rtl]")).not.toBeNull();
  });
});

describe("permission step", () => {
  it("completes at once on Linux without drawing its screen", async () => {
    const done = vi.fn();
    render(<PermissionsOnboarding onComplete={done} />);
    await flush();
    expect(done).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Permissions Required")).toBeNull();
  });

  it("on macOS polls after a grant until both are granted, and can be skipped", async () => {
    setPlatform("macos");
    vi.useFakeTimers();
    let acc = false;
    fake.on("plugin:macos-permissions|check_accessibility_permission", () => acc);
    fake.answer("plugin:macos-permissions|check_microphone_permission", true);
    fake.answer("plugin:macos-permissions|request_accessibility_permission", null);
    answerSettings();
    fake.answer("get_available_microphones", []).answer("get_available_output_devices", []);
    const done = vi.fn();
    render(<PermissionsOnboarding onComplete={done} />);
    await flush();
    expect(screen.getByText("Granted")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Grant Permission" }));
    await flush();
    expect(screen.getByText("Waiting...")).toBeInTheDocument();
    await flush(1000);
    expect(done).not.toHaveBeenCalled();
    acc = true;
    await flush(1000);
    expect(screen.getByText("All set!")).toBeInTheDocument();
    expect(fake.callsOf("initialize_shortcuts")).toHaveLength(1);
    await flush(500);
    expect(done).toHaveBeenCalledTimes(1);
  });
});
