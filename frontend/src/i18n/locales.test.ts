import { describe, expect, it } from "vitest";
import { checkCoverage, expectedLacking, flattenTable } from "./coverage";
import { resources } from "./index";

const english = resources.en.translation;
const enKeys = [...flattenTable(english).keys()];

describe("text tables", () => {
  it("has an English table of 492 texts in 15 sections", () => {
    expect(enKeys).toHaveLength(492);
    expect(Object.keys(english)).toEqual([
      "tray",
      "sidebar",
      "onboarding",
      "modelSelector",
      "settings",
      "footer",
      "common",
      "accessibility",
      "errors",
      "appLanguage",
      "status",
      "firstUse",
      "overlay",
      "fileTranscription",
      "translation",
    ]);
    for (const [k, v] of flattenTable(english)) {
      expect(typeof v, k).toBe("string");
      expect((v as string).trim(), k).not.toBe("");
    }
  });

  it.each([
    ["de", 423],
    ["ar", 423],
    ["fr", 432],
    ["vi", 417],
    ["pt", 386],
  ])("expects %s to hold %i keys", (code, count) => {
    expect(checkCoverage(code, {}, english).expected).toBe(count);
  });

  it("expects only keys English has to be lacking", () => {
    for (const code of ["de", "fr", "vi", "pt"]) {
      for (const p of expectedLacking(code)) {
        const hit = p.endsWith(".*")
          ? enKeys.some((k) => k.startsWith(p.slice(0, -1)))
          : enKeys.includes(p);
        expect(hit, `${code}: ${p}`).toBe(true);
      }
    }
  });

  it("holds nothing but English keys as texts with English's placeholders in every table", () => {
    expect(Object.keys(resources)).toHaveLength(17);
    for (const [code, { translation }] of Object.entries(resources)) {
      const r = checkCoverage(code, translation, english);
      expect(r.unknown, code).toEqual([]);
      expect(r.notText, code).toEqual([]);
      expect(r.placeholderMismatch, code).toEqual([]);
    }
  });

  it("has the eight tray texts in every table", () => {
    for (const [code, { translation }] of Object.entries(resources)) {
      const tray = (translation as { tray: Record<string, string> }).tray;
      expect(Object.keys(tray).sort(), code).toEqual(
        [
          "cancel",
          "checkUpdates",
          "copyLastTranscript",
          "fileTranscription",
          "quit",
          "settings",
          "translation",
          "unloadModel",
        ].sort(),
      );
    }
    expect((resources["zh-TW"].translation as { tray: Record<string, string> }).tray.quit).toBe(
      "結束",
    );
  });

  it("reports what a table lacks, adds or breaks", () => {
    const table = {
      sidebar: { general: "Allgemein", extra: "?" },
      settings: { general: { shortcut: { errors: { set: "Fehler: {{fehler}}" } } } },
      common: { loading: 3 },
    };
    const r = checkCoverage("de", table, english);
    expect(r.present).toBe(4);
    expect(r.unknown).toEqual(["sidebar.extra"]);
    expect(r.notText).toEqual(["common.loading"]);
    expect(r.placeholderMismatch).toEqual(["settings.general.shortcut.errors.set"]);
    expect(r.untranslated).toHaveLength(423 - 3);
    expect(r.untranslated).not.toContain("settings.gemini.title");
  });
});
