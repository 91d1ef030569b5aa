// Checks a text table against English: the same keys, the same placeholders and markup in
// each text, no empty text, and no text left in English unless it is a name, unit or code.

type Tree = { [key: string]: unknown };

/** Every dotted key of a table, in table order, with its text. */
export function flattenTable(table: Tree, prefix = ""): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === "object" && !Array.isArray(v)) {
      for (const [kk, vv] of flattenTable(v as Tree, key)) out.set(kk, vv);
    } else {
      out.set(key, v);
    }
  }
  return out;
}

/**
 * Keys whose text may stay as in English in any language: product and model names, units,
 * key names, file formats, addresses and example paths. A "*" stands for any run of
 * characters (leaf names such as model ids contain dots).
 */
export const SAME_AS_ENGLISH_ANYWHERE: readonly string[] = [
  "onboarding.models.*.name",
  "modelSelector.downloadSpeed",
  "settings.general.model.ramLow",
  "settings.general.model.ramHigh",
  "settings.advanced.pasteMethod.externalScriptPlaceholder",
  "settings.advanced.autoSubmit.options.enter",
  "settings.advanced.autoSubmit.options.cmdEnter",
  "settings.advanced.autoSubmit.options.superEnter",
  "settings.advanced.autoSubmit.options.ctrlEnter",
  "settings.postProcessing.api.title",
  "settings.postProcessing.api.appleIntelligence.title",
  "settings.postProcessing.api.baseUrl.placeholder",
  "settings.gemini.title",
  "settings.about.website.label",
  "settings.about.support.url",
  "settings.about.acknowledgments.whisper.title",
  "fileTranscription.supportedFormats",
];

// "Model" is spelt alike in these languages.
const MODEL_TITLES = [
  "settings.general.model.title",
  "settings.models.processingModels.model",
  "settings.postProcessing.api.model.title",
  "settings.postProcessing.actions.model",
  "settings.gemini.model",
];

/**
 * Words a language writes exactly as English does. Every entry must really be identical,
 * so the list cannot hide a text that was since translated or never was.
 */
export const SAME_AS_ENGLISH_IN: Readonly<Record<string, readonly string[]>> = {
  de: [
    "settings.postProcessing.prompts.title",
    "settings.postProcessing.prompts.promptLabel",
    "settings.postProcessing.actions.name",
    "settings.postProcessing.actions.prompt",
    "settings.about.version.title",
    "settings.about.website.title",
  ],
  fr: [
    "settings.models.tabs.transcription",
    "settings.sound.microphone.title",
    "settings.sound.volume.title",
    "settings.advanced.groups.transcription",
    "settings.advanced.pasteMethod.options.direct",
    "settings.postProcessing.prompts.title",
    "settings.postProcessing.actions.title",
    "settings.postProcessing.actions.prompt",
    "settings.history.action",
    "settings.about.version.title",
  ],
  es: [
    "sidebar.general",
    "settings.general.title",
    "settings.advanced.groups.experimental",
    "settings.postProcessing.prompts.title",
    "settings.postProcessing.actions.prompt",
    "common.no",
  ],
  it: [
    "sidebar.fileTranscription",
    "sidebar.debug",
    "settings.sound.volume.title",
    "settings.postProcessing.actions.prompt",
    "settings.debug.title",
    "common.no",
  ],
  pt: [
    "settings.sound.volume.title",
    "settings.advanced.groups.experimental",
    "settings.postProcessing.prompts.title",
    "settings.postProcessing.actions.prompt",
  ],
  pl: [...MODEL_TITLES, "settings.postProcessing.actions.prompt"],
  cs: [...MODEL_TITLES, "settings.postProcessing.actions.prompt"],
  tr: MODEL_TITLES,
};

const escapeRegex = (s: string) => s.replace(/[.+?^${}()|[\]\\]/g, "\\$&");
const patternRegex = (pattern: string) =>
  new RegExp(`^${pattern.split("*").map(escapeRegex).join(".*")}$`);

export function mayStayEnglish(code: string, key: string): boolean {
  return [...SAME_AS_ENGLISH_ANYWHERE, ...(SAME_AS_ENGLISH_IN[code] ?? [])].some((p) =>
    patternRegex(p).test(key),
  );
}

export interface CoverageReport {
  code: string;
  /** keys the table holds */
  present: number;
  /** English keys the table does not hold */
  missing: string[];
  /** keys English does not have */
  unknown: string[];
  /** leaves that are not texts */
  notText: string[];
  /** texts that are empty or only blanks */
  empty: string[];
  /** texts that drop, add or rename a placeholder of the English text */
  placeholderMismatch: string[];
  /** texts whose rich-text tags or literal `${…}` tokens differ from the English text */
  markupMismatch: string[];
  /** texts identical to English that are not expected to be */
  sameAsEnglish: string[];
}

const placeholders = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();
// Tags in order (a screen maps them to elements), and `${name}` tokens that a prompt keeps.
const markup = (s: string) => [...s.matchAll(/<\/?\w+>|\$\{\w+\}/g)].map((m) => m[0]);

export function checkCoverage(code: string, table: Tree, english: Tree): CoverageReport {
  const en = flattenTable(english);
  const own = flattenTable(table);
  const report: CoverageReport = {
    code,
    present: own.size,
    missing: [...en.keys()].filter((k) => !own.has(k)),
    unknown: [...own.keys()].filter((k) => !en.has(k)),
    notText: [...own.entries()].filter(([, v]) => typeof v !== "string").map(([k]) => k),
    empty: [],
    placeholderMismatch: [],
    markupMismatch: [],
    sameAsEnglish: [],
  };
  for (const [k, v] of own) {
    const e = en.get(k);
    if (typeof v !== "string" || typeof e !== "string") continue;
    if (v.trim() === "") report.empty.push(k);
    if (placeholders(v).join() !== placeholders(e).join()) report.placeholderMismatch.push(k);
    if (markup(v).join() !== markup(e).join()) report.markupMismatch.push(k);
    if (code !== "en" && v === e && !mayStayEnglish(code, k)) report.sameAsEnglish.push(k);
  }
  return report;
}

/** Whether a report finds nothing wrong. */
export function isClean(r: CoverageReport): boolean {
  return [
    r.missing,
    r.unknown,
    r.notText,
    r.empty,
    r.placeholderMismatch,
    r.markupMismatch,
    r.sameAsEnglish,
  ].every((list) => list.length === 0);
}
