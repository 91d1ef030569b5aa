// Writes the tables the native side builds from or checks against, as JSON:
//   commands.json   [{name, args, kind}] in command order
//   tray-texts.json {code: {settings, checkUpdates, ...}} from every text table
// and prints the coverage of each text table against English.
// Usage: node scripts/export-tables.mjs [OUT_DIR]
import { build } from "esbuild";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "..");

async function load(entry) {
  const out = await build({
    entryPoints: [join(frontend, entry)],
    bundle: true,
    format: "esm",
    platform: "node",
    write: false,
  });
  const url = `data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString("base64")}`;
  return import(url);
}

const { COMMAND_TABLE } = await load("src/lib/commandTable.ts");
const { checkCoverage } = await load("src/i18n/coverage.ts");

const localesDir = join(frontend, "src/i18n/locales");
const tables = Object.fromEntries(
  readdirSync(localesDir)
    .sort()
    .map((code) => [
      code,
      JSON.parse(readFileSync(join(localesDir, code, "translation.json"), "utf8")),
    ]),
);

const outDir = process.argv[2];
if (outDir) {
  mkdirSync(outDir, { recursive: true });
  writeFileSync(
    join(outDir, "commands.json"),
    JSON.stringify(
      COMMAND_TABLE.map(([name, args, kind]) => ({ name, args, kind })),
      null,
      2,
    ) + "\n",
  );
  const tray = Object.fromEntries(
    Object.entries(tables).map(([code, t]) => [code, { ...tables.en.tray, ...(t.tray ?? {}) }]),
  );
  writeFileSync(join(outDir, "tray-texts.json"), JSON.stringify(tray, null, 2) + "\n");
  console.log(`wrote ${join(outDir, "commands.json")} and ${join(outDir, "tray-texts.json")}`);
}

for (const [code, table] of Object.entries(tables)) {
  const r = checkCoverage(code, table, tables.en);
  const issues = [
    ...r.unknown,
    ...r.notText,
    ...r.empty,
    ...r.placeholderMismatch,
    ...r.markupMismatch,
    ...r.sameAsEnglish,
  ];
  const translated = r.present - r.unknown.length;
  console.log(
    `${code.padEnd(6)} ${String(translated).padStart(3)}/${translated + r.missing.length} translated` +
      (issues.length ? `  problems: ${issues.join(", ")}` : ""),
  );
}
