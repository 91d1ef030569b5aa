import { beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { AppLanguageSelector, languageOptions, selectedLanguageCode } from "./AppLanguageSelector";
import { textService } from "../i18n";
import { initialSettingsState, useSettingsStore } from "../stores/settingsStore";
import { fake, settle } from "../test/fakeNative";
import { sampleSettings } from "../test/settings";

beforeEach(async () => {
  useSettingsStore.setState({ ...initialSettingsState, isUpdating: {} });
  await textService.changeLanguage("en");
});

describe("interface language selector", () => {
  it.each([
    ["zh-TW", "en", "zh-TW"],
    ["de-AT", "en", "de"],
    ["zh-tw", "en", "zh"],
    ["", "fr", "fr"],
    [null, "ja", "ja"],
    ["nl", "en", "en"],
  ])("marks %j (page %s) as %s", (stored, page, code) => {
    expect(selectedLanguageCode(stored, page)).toBe(code);
  });

  it("lists 17 languages by native and English name", () => {
    const options = languageOptions();
    expect(options).toHaveLength(17);
    expect(options[0]).toEqual({ value: "en", label: "English (English)" });
    expect(options[5].label).toBe("Deutsch (German)");
    expect(options[16]).toEqual({ value: "ar", label: "العربية (Arabic)" });
  });

  it("switches the page at once and stores the choice", async () => {
    fake.answer("get_app_settings", sampleSettings({ app_language: "en" }));
    fake.answer("get_default_settings", sampleSettings());
    fake.answer("check_custom_sounds", { start: false, stop: false });
    fake.answer("change_app_language_setting", null);
    render(<AppLanguageSelector />);
    await act(async () => settle());
    fireEvent.click(screen.getByRole("button", { name: /English \(English\)/ }));
    await act(async () => {
      fireEvent.click(screen.getByRole("option", { name: "العربية (Arabic)" }));
      await settle();
    });
    expect(textService.language).toBe("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(fake.callsOf("change_app_language_setting").map((c) => c.args)).toEqual([
      { language: "ar" },
    ]);
    expect(useSettingsStore.getState().settings!.app_language).toBe("ar");
    expect(screen.getByRole("heading")).toHaveTextContent(/.+/);
  });
});
