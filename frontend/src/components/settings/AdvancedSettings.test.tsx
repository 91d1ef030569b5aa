import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { toast } from "sonner";
import { textService } from "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { fake } from "../../test/fakeNative";
import { answerSettings, flush, resetStores, setPlatform } from "../../test/screens";
import type { AppSettings } from "../../lib/types";
import {
  AdvancedSettings,
  SCRIPT_PATH_PAUSE_MS,
  autoSubmitOptions,
  pasteMethodOptions,
} from "./AdvancedSettings";
import { canAdd, cleanWord } from "./CustomWordsEditor";

const t = textService.t.bind(textService);
const rowOf = (title: string) =>
  screen.getByText(title).closest("[data-setting-row]") as HTMLElement;
const sent = (cmd: string) => fake.callsOf(cmd).map((c) => Object.values(c.args)[0]);

async function renderScreen(overrides: Partial<AppSettings> = {}, os = "linux") {
  setPlatform(os);
  answerSettings(overrides);
  fake.answer("get_available_typing_tools", ["auto", "xdotool", "mytool"]);
  await useSettingsStore.getState().initialize();
  render(<AdvancedSettings />);
  await flush();
}

/** Opens the typing-tool list and reads its options. */
function typingTools() {
  fireEvent.click(within(rowOf("Typing Tool")).getAllByRole("button").at(-1)!);
  return within(rowOf("Typing Tool"))
    .getAllByRole("option")
    .map((o) => o.textContent);
}

function choose(row: string, option: string) {
  fireEvent.click(within(rowOf(row)).getAllByRole("button", { expanded: false }).at(-1)!);
  fireEvent.click(within(rowOf(row)).getByRole("option", { name: option }));
}

beforeEach(async () => {
  resetStores();
  await textService.changeLanguage("en");
});

describe("paste methods and typing tools", () => {
  it.each([
    [
      "windows",
      [
        "Clipboard (Ctrl+V)",
        "Direct",
        "None",
        "Clipboard (Ctrl+Shift+V)",
        "Clipboard (Shift+Insert)",
      ],
    ],
    ["macos", ["Clipboard (Cmd+V)", "Direct", "None"]],
    [
      "linux",
      [
        "Clipboard (Ctrl+V)",
        "Direct",
        "None",
        "Clipboard (Ctrl+Shift+V)",
        "Clipboard (Shift+Insert)",
        "External Script",
      ],
    ],
  ] as const)("on %s the list offers %j", (os, labels) => {
    expect(pasteMethodOptions(t, os).map((o) => o.label)).toEqual(labels);
  });

  it.each([
    ["macos", "Cmd+Enter"],
    ["linux", "Super+Enter"],
  ] as const)("on %s the last auto-submit key reads %s", (os, label) => {
    expect(autoSubmitOptions(t, os).map((o) => o.label)).toEqual([
      "Off",
      "Enter",
      "Ctrl+Enter",
      label,
    ]);
  });

  it("on Linux shows the typing tools only for the direct method; never elsewhere", async () => {
    await renderScreen({ paste_method: "ctrl_v" });
    expect(screen.queryByText("Typing Tool")).toBeNull();
    expect(fake.callsOf("get_available_typing_tools")).toHaveLength(1);
    choose("Paste Method", "Direct");
    await flush();
    expect(typingTools()).toEqual(["Auto (Recommended)", "xdotool", "mytool"]);
  });

  it("offers only Auto when the typing tools cannot be listed", async () => {
    setPlatform("linux");
    answerSettings({ paste_method: "direct" });
    fake.refuse("get_available_typing_tools", "no");
    render(<AdvancedSettings />);
    await flush();
    expect(typingTools()).toEqual(["Auto (Recommended)"]);
  });

  it("never shows nor asks for the typing tools on Windows", async () => {
    await renderScreen({ paste_method: "direct" }, "windows");
    expect(screen.queryByText("Typing Tool")).toBeNull();
    expect(fake.callsOf("get_available_typing_tools")).toEqual([]);
  });

  it("shows the script path at once, keeps the field usable while typing and stores after a pause", async () => {
    await renderScreen({ paste_method: "ctrl_v" });
    vi.useFakeTimers();
    choose("Paste Method", "External Script");
    const field = screen.getByPlaceholderText("/path/to/your/script.sh");
    expect(sent("change_paste_method_setting")).toEqual(["external_script"]);
    field.focus();
    for (const text of ["/u", "/us", "/usr/bin/p"]) {
      fireEvent.change(field, { target: { value: text } });
      await flush(100);
    }
    expect(sent("change_external_script_path_setting")).toEqual([]);
    await flush(SCRIPT_PATH_PAUSE_MS);
    expect(sent("change_external_script_path_setting")).toEqual(["/usr/bin/p"]);
    expect(field).toHaveFocus();
    expect(field).toBeEnabled();
    fireEvent.change(field, { target: { value: "/usr/bin/paste" } });
    fireEvent.blur(field);
    await flush();
    expect(sent("change_external_script_path_setting")).toEqual(["/usr/bin/p", "/usr/bin/paste"]);
    await flush(SCRIPT_PATH_PAUSE_MS);
    expect(sent("change_external_script_path_setting")).toHaveLength(2);
  });
});

describe("auto submit", () => {
  it("sends the key first and then switches on; later only the key; Off keeps the key", async () => {
    await renderScreen({ auto_submit: false, auto_submit_key: "enter" });
    const shown = () => within(rowOf("Auto Submit")).getAllByRole("button").at(-1)!.textContent;
    expect(shown()).toBe("Off");
    choose("Auto Submit", "Ctrl+Enter");
    await flush();
    expect(
      fake.calls.filter((c) => c.cmd.startsWith("change_auto_submit")).map((c) => [c.cmd, c.args]),
    ).toEqual([
      ["change_auto_submit_key_setting", { key: "ctrl_enter" }],
      ["change_auto_submit_setting", { enabled: true }],
    ]);
    choose("Auto Submit", "Enter");
    await flush();
    expect(sent("change_auto_submit_key_setting")).toEqual(["ctrl_enter", "enter"]);
    expect(sent("change_auto_submit_setting")).toEqual([true]);
    choose("Auto Submit", "Off");
    await flush();
    expect(sent("change_auto_submit_setting")).toEqual([true, false]);
    expect(shown()).toBe("Off");
    expect(useSettingsStore.getState().settings!.auto_submit_key).toBe("enter");
  });
});

describe("custom words", () => {
  it.each([
    [" hello ", "hello", false],
    ["a<b>", "ab", true],
    ["\"x&y'", "xy", true],
    ["two words", "two words", false],
    ["   ", "", false],
    ["a".repeat(50), "a".repeat(50), true],
    ["a".repeat(51), "a".repeat(51), false],
  ])("%j is stored as %j; the button offered: %s", (typed, word, button) => {
    expect(cleanWord(typed)).toBe(word);
    expect(canAdd(typed)).toBe(button);
  });

  async function type(text: string) {
    const field = screen.getByPlaceholderText("Add a word");
    fireEvent.change(field, { target: { value: text } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    return field;
  }

  it("adds with Enter what the button refuses, case-sensitively, and refuses duplicates", async () => {
    const errors = vi.spyOn(toast, "error").mockImplementation(() => 0);
    await renderScreen({ custom_words: ["hello"] });
    expect(await type(" Hello ")).toHaveValue("");
    expect(sent("update_custom_words")).toEqual([["hello", "Hello"]]);
    const field = await type("hello");
    expect(errors).toHaveBeenCalledWith('"hello" already exists');
    expect(field).toHaveValue("hello");
    await type("a".repeat(51));
    await type("two words");
    expect(sent("update_custom_words")).toHaveLength(1);
  });

  it("removes a word with its chip, and the chip block with the last word", async () => {
    await renderScreen({ custom_words: ["alpha"] });
    fireEvent.click(screen.getByRole("button", { name: "Remove alpha" }));
    await flush();
    expect(sent("update_custom_words")).toEqual([[]]);
    expect(screen.queryByTestId("custom-words")).toBeNull();
  });
});

describe("switch rows", () => {
  it.each([
    ["Start Hidden", "change_start_hidden_setting"],
    ["Launch on Startup", "change_autostart_setting"],
    ["Show Tray Icon", "change_show_tray_icon_setting"],
    ["Append Trailing Space", "change_append_trailing_space_setting"],
  ])("%s sends %s", async (title, cmd) => {
    await renderScreen({ start_hidden: false, autostart_enabled: false, show_tray_icon: false });
    fireEvent.click(within(rowOf(title)).getByRole("checkbox"));
    await flush();
    expect(sent(cmd)).toEqual([true]);
  });
});
