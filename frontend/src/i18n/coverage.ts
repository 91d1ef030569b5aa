// Which keys each non-English text table is expected to hold, and a checker that compares a
// table against English.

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

const under = (prefix: string, leaves: string[]) => leaves.map((l) => `${prefix}.${l}`);

const LACKING_EVERYWHERE = [
  ...under("onboarding.models.gemini-api", ["name", "description"]),
  "settings.longAudioModel.*",
  "settings.models.tabs.*",
  "settings.models.processingModels.*",
  "settings.advanced.groups.cloudModels",
  "settings.postProcessing.actions.*",
  ...under("settings.history", ["reprocess", "reprocessing", "selectModel"]),
  "settings.gemini.*",
];

const LACKING_BUT_FRENCH = [
  ...under("fileTranscription", ["cancel", "replaceConfirm", "replaceYes", "replaceNo"]),
  ...under("settings.history", ["action", "originalTranscript", "postProcessed"]),
  ...under("translation", ["deleteModel", "deleting"]),
];

const LACKING_VIETNAMESE = under("settings.general.model", [
  "accuracy",
  "speed",
  "size",
  "ram",
  "ramLow",
  "ramHigh",
]);

const LACKING_PORTUGUESE = [
  "fileTranscription.*",
  "firstUse.*",
  "status.*",
  "translation.*",
  "settings.about.website.*",
  "settings.about.support.*",
];

/** Key patterns (a trailing ".*" covers a whole section) a table is expected to lack. */
export function expectedLacking(code: string): string[] {
  if (code === "en") return [];
  const out = [...LACKING_EVERYWHERE];
  if (code !== "fr") out.push(...LACKING_BUT_FRENCH);
  if (code === "vi") out.push(...LACKING_VIETNAMESE);
  if (code === "pt") out.push(...LACKING_PORTUGUESE);
  return out;
}

function matches(key: string, pattern: string): boolean {
  return pattern.endsWith(".*") ? key.startsWith(pattern.slice(0, -1)) : key === pattern;
}

export interface CoverageReport {
  code: string;
  /** keys the table holds */
  present: number;
  /** keys the table is expected to hold */
  expected: number;
  /** expected keys the table does not hold yet */
  untranslated: string[];
  /** keys English does not have */
  unknown: string[];
  /** leaves that are not texts */
  notText: string[];
  /** placeholders a text drops or adds against English */
  placeholderMismatch: string[];
}

const placeholders = (s: string) => [...s.matchAll(/\{\{\s*(\w+)\s*\}\}/g)].map((m) => m[1]).sort();

export function checkCoverage(code: string, table: Tree, english: Tree): CoverageReport {
  const en = flattenTable(english);
  const own = flattenTable(table);
  const lacking = expectedLacking(code);
  const expectedKeys = [...en.keys()].filter((k) => !lacking.some((p) => matches(k, p)));
  const report: CoverageReport = {
    code,
    present: own.size,
    expected: expectedKeys.length,
    untranslated: expectedKeys.filter((k) => !own.has(k)),
    unknown: [...own.keys()].filter((k) => !en.has(k)),
    notText: [...own.entries()].filter(([, v]) => typeof v !== "string").map(([k]) => k),
    placeholderMismatch: [],
  };
  for (const [k, v] of own) {
    const e = en.get(k);
    if (typeof v === "string" && typeof e === "string") {
      if (placeholders(v).join() !== placeholders(e).join()) report.placeholderMismatch.push(k);
    }
  }
  return report;
}
