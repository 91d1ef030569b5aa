import { describe, expect, it, vi } from "vitest";
import {
  applyLanguageToDocument,
  createTextService,
  supportedLanguages,
  syncLanguageFromSettings,
  textService,
} from "./index";
import { buildSupportedLanguages, getLanguageDirection, matchLanguageCode } from "./languages";
import { fake } from "../test/fakeNative";
import { sampleSettings } from "../test/settings";

describe("language table", () => {
  it("lists the 17 languages in priority order, English first and Arabic last", () => {
    expect(supportedLanguages.map((l) => l.code)).toEqual([
      "en",
      "zh",
      "zh-TW",
      "es",
      "fr",
      "de",
      "ja",
      "ko",
      "vi",
      "pl",
      "it",
      "ru",
      "uk",
      "pt",
      "cs",
      "tr",
      "ar",
    ]);
    expect(supportedLanguages[16]).toEqual({
      code: "ar",
      englishName: "Arabic",
      nativeName: "العربية",
      priority: 17,
    });
  });

  it("puts a table without a language row last, by English name, with a warning", () => {
    const warn = vi.fn();
    const list = buildSupportedLanguages(["xx", "de", "aa", "en"], warn);
    expect(list.map((l) => l.code)).toEqual(["en", "de", "aa", "xx"]);
    expect(list[2]).toEqual({ code: "aa", englishName: "aa", nativeName: "aa" });
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["zh-TW", "zh-TW"],
    ["zh-tw", "zh-TW"],
    ["ZH-TW", "zh-TW"],
    ["de-AT", "de"],
    ["zh-CN", "zh"],
    ["zh-HK", "zh"],
    ["pt-BR", "pt"],
    ["ar-EG", "ar"],
    ["en_US", null],
    ["nl", null],
    ["", null],
  ])("matches %j to %j", (tag, code) => {
    expect(matchLanguageCode(tag, supportedLanguages)).toBe(code);
  });

  it.each([
    ["ar", "rtl"],
    ["ar-EG", "rtl"],
    ["AR-sa", "rtl"],
    ["en", "ltr"],
    ["zh-TW", "ltr"],
    ["", "ltr"],
    ["arx", "ltr"],
  ])("writes %j as %s", (tag, dir) => expect(getLanguageDirection(tag)).toBe(dir));

  it("sets dir and lang on the document root", () => {
    applyLanguageToDocument("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    applyLanguageToDocument("de");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
    expect(document.documentElement.getAttribute("lang")).toBe("de");
  });

  it("follows every language change of the page's text service on the document", async () => {
    await textService.changeLanguage("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    await textService.changeLanguage("en");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
    expect(document.documentElement.getAttribute("lang")).toBe("en");
  });
});

describe("language sync", () => {
  it.each([
    ["zh-TW", "zh-TW"],
    ["zh-tw", "zh-TW"],
    ["de-AT", "de"],
    ["pt-BR", "pt"],
    ["ar-EG", "ar"],
  ])("takes the stored language %j as %s", async (stored, code) => {
    fake.answer("get_app_settings", sampleSettings({ app_language: stored }));
    const service = createTextService();
    await syncLanguageFromSettings(service);
    expect(service.language).toBe(code);
    expect(fake.commands()).toEqual(["get_app_settings"]);
  });

  it.each(["en_US", "nl"])(
    "keeps the language for the unmatched %j without asking the system or logging",
    async (stored) => {
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      fake.answer("get_app_settings", sampleSettings({ app_language: stored }));
      const service = createTextService();
      await syncLanguageFromSettings(service);
      expect(service.language).toBe("en");
      expect(fake.commands()).toEqual(["get_app_settings"]);
      expect(warn).not.toHaveBeenCalled();
      warn.mockRestore();
    },
  );

  it("asks the system when the setting is empty and warns when that is refused", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    fake.answer("get_app_settings", sampleSettings({ app_language: "" }));
    const service = createTextService();
    await syncLanguageFromSettings(service);
    expect(service.language).toBe("en");
    expect(fake.commands()).toEqual(["get_app_settings", "plugin:os|locale"]);
    expect(warn).toHaveBeenCalledWith(
      "Failed to sync language from settings:",
      "Command plugin:os|locale not allowed",
    );
    warn.mockRestore();
  });

  it("falls back to the system locale when the settings cannot be read", async () => {
    fake.refuse("get_app_settings", "store broken").answer("plugin:os|locale", "fr-FR");
    const service = createTextService();
    await syncLanguageFromSettings(service);
    expect(service.language).toBe("fr");
  });
});

describe("text lookup", () => {
  it("finds keys, falls back to English, then to the key, and does not escape values", async () => {
    const service = createTextService();
    const t = service.t.bind(service);
    expect(t("onboarding.models.parakeet-tdt-0.6b-v2.name")).toBe("Parakeet V2");
    expect(t("onboarding.funMessages.19")).toBe("One more moment and you'll never type again...");
    expect(t("settings.general.shortcut.errors.set", { error: "<b>&</b>" })).toBe(
      "Failed to set shortcut: <b>&</b>",
    );
    expect(t("settings.advanced.customWords.duplicate", { word: "Velmo" })).toBe(
      '"Velmo" already exists',
    );
    await service.changeLanguage("de");
    expect(t("tray.quit")).toBe("Beenden");
    expect(t("sidebar.general")).toBe("Allgemein");
    expect(t("settings.advanced.customWords.duplicate", { word: "Velmo" })).toBe(
      "„Velmo“ ist bereits vorhanden",
    );
    expect(t("no.such.key")).toBe("no.such.key");
    // A language without a table of its own shows English.
    await service.changeLanguage("nl");
    expect(t("sidebar.general")).toBe("General");
  });
});
