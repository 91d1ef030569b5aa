import { describe, expect, it } from "vitest";
import {
  SAME_AS_ENGLISH_IN,
  checkCoverage,
  flattenTable,
  isClean,
  mayStayEnglish,
} from "./coverage";
import { GLOSSARY } from "./glossary";
import { loadTable, tableCodes } from "./index";
import { LANGUAGE_TABLE } from "./languages";

// Every table, loaded as the page loads them.
const resources = Object.fromEntries(
  await Promise.all(tableCodes.map(async (code) => [code, { translation: await loadTable(code) }])),
) as Record<string, { translation: Record<string, unknown> }>;
const english = resources.en.translation;
const enKeys = [...flattenTable(english).keys()];
const others = LANGUAGE_TABLE.map((r) => r.code).filter((c) => c !== "en");
const texts = (code: string) => flattenTable(resources[code].translation) as Map<string, string>;

describe("text tables", () => {
  it("has an English table of 493 texts in 15 sections", () => {
    expect(enKeys).toHaveLength(493);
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
    expect(checkCoverage("en", english, english)).toSatisfy(isClean);
  });

  it("has a table for every interface language and no other", () => {
    expect(Object.keys(resources).sort()).toEqual(LANGUAGE_TABLE.map((r) => r.code).sort());
  });

  it.each(others)(
    "has every English key in %s, each a translated text with English's placeholders",
    (code) => {
      const { present, ...lists } = checkCoverage(code, resources[code].translation, english);
      expect(present).toBe(493);
      expect(lists).toEqual({
        code,
        missing: [],
        unknown: [],
        notText: [],
        empty: [],
        placeholderMismatch: [],
        markupMismatch: [],
        sameAsEnglish: [],
      });
    },
  );

  it("lists as spelt like English only texts that are", () => {
    for (const [code, keys] of Object.entries(SAME_AS_ENGLISH_IN)) {
      const own = texts(code);
      const en = flattenTable(english);
      for (const k of keys) expect(own.get(k), `${code} ${k}`).toBe(en.get(k));
    }
  });

  it.each(Object.keys(GLOSSARY))("keeps to the %s glossary", (code) => {
    const all = [...texts(code).values()];
    for (const term of GLOSSARY[code]) {
      const used = all.some((t) => t.toLowerCase().includes(term.use.toLowerCase()));
      expect(used, `${code}: "${term.use}" for ${term.en}`).toBe(true);
      for (const a of term.avoid) {
        const re = new RegExp(a, "iu");
        expect(
          all.filter((t) => re.test(t)),
          `${code}: /${a}/ instead of "${term.use}"`,
        ).toEqual([]);
      }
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
    // Arabic keeps the full stops at the start of the stored text.
    expect((resources.ar.translation as { tray: Record<string, string> }).tray.settings).toBe(
      "...الإعدادات",
    );
  });
});

describe("coverage checker", () => {
  it("reports what a table lacks, adds or breaks", () => {
    const table = {
      sidebar: { general: "Allgemein", extra: "?", about: "  " },
      settings: {
        general: { shortcut: { errors: { set: "Fehler: {{fehler}}" } } },
        postProcessing: { prompts: { promptTip: "Setzen Sie $output ein." } },
      },
      firstUse: { banner: "Drücken Sie {{shortcut}} und sprechen Sie." },
      common: { loading: 3, reset: "Reset" },
    };
    const r = checkCoverage("de", table, english);
    expect(r.present).toBe(8);
    expect(r.missing).toHaveLength(493 - 7);
    expect(r.missing).not.toContain("sidebar.general");
    expect(r.unknown).toEqual(["sidebar.extra"]);
    expect(r.notText).toEqual(["common.loading"]);
    expect(r.empty).toEqual(["sidebar.about"]);
    expect(r.placeholderMismatch).toEqual(["settings.general.shortcut.errors.set"]);
    expect(r.markupMismatch).toEqual([
      "settings.postProcessing.prompts.promptTip",
      "firstUse.banner",
    ]);
    expect(r.sameAsEnglish).toEqual(["common.reset"]);
    expect(isClean(r)).toBe(false);
  });

  it("takes the placeholders as a set and the tags in their order", () => {
    const en = { a: "{{x}} and {{y}}", b: "Press <shortcut>{{s}}</shortcut> now" };
    const r = checkCoverage("de", { a: "{{y}} und {{x}}", b: "</shortcut>{{s}}<shortcut>" }, en);
    expect(r.placeholderMismatch).toEqual([]);
    expect(r.markupMismatch).toEqual(["b"]);
  });

  it.each([
    ["de", "onboarding.models.parakeet-tdt-0.6b-v2.name", true],
    ["ja", "onboarding.models.moonshine-base.name", true],
    ["de", "onboarding.models.moonshine-base.description", false],
    ["de", "settings.about.version.title", true],
    ["ru", "settings.about.version.title", false],
    ["pl", "settings.gemini.model", true],
    ["ko", "settings.gemini.model", false],
    ["ar", "fileTranscription.supportedFormats", true],
  ])("lets %s keep %s in English: %s", (code, key, may) => {
    expect(mayStayEnglish(code, key)).toBe(may);
  });
});
