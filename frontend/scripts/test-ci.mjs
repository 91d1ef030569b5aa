// All front-end tests for CI: type check, unit tests (Vitest), then the page tests on the
// freshly built pages. Writes "PASSED FAILED" (totals over both runners) to the file named by
// $VELMO_TEST_COUNTS and exits non-zero on any failure.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const work = mkdtempSync(join(tmpdir(), "velmo-frontend-test-"));
const bin = (name) => join(frontend, "node_modules", ".bin", name);

let passed = 0;
let failed = 0;
let broken = false;

function run(label, cmd, args, env = {}) {
  console.log(`== ${label}`);
  const r = spawnSync(cmd, args, {
    cwd: frontend,
    stdio: "inherit",
    env: { ...process.env, ...env },
  });
  if (r.status !== 0) {
    console.log(`== ${label} failed (${r.status ?? r.signal})`);
    return false;
  }
  return true;
}

function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return null;
  }
}

if (!run("format check", bin("prettier"), ["--check", "."])) broken = true;
if (!run("type check", bin("tsc"), ["--noEmit", "-p", "."])) broken = true;

const vitestJson = join(work, "vitest.json");
const unitOk = run("unit tests", bin("vitest"), [
  "run",
  "--reporter=default",
  "--reporter=json",
  `--outputFile.json=${vitestJson}`,
]);
const unit = readJson(vitestJson);
if (unit) {
  passed += unit.numPassedTests ?? 0;
  failed += unit.numFailedTests ?? 0;
  if (!unitOk && !unit.numFailedTests) failed += 1;
} else {
  failed += 1;
}

const built =
  run("build", bin("vite"), ["build"]) &&
  run("gallery build", bin("vite"), ["build", "-c", "vite.gallery.config.ts"]);
if (built) {
  const pageCounts = join(work, "pages.json");
  const pagesOk = run("page tests", process.execPath, ["tests/pages/run.mjs"], {
    VELMO_PAGE_COUNTS: pageCounts,
  });
  const pages = readJson(pageCounts);
  if (pages) {
    passed += pages.passed;
    failed += pages.failed;
    if (!pagesOk && !pages.failed) failed += 1;
  } else {
    failed += 1;
  }
} else {
  broken = true;
}

rmSync(work, { recursive: true, force: true });
if (process.env.VELMO_TEST_COUNTS)
  writeFileSync(process.env.VELMO_TEST_COUNTS, `${passed} ${failed}\n`);
console.log(`front end: ${passed} passed, ${failed} failed`);
process.exit(failed > 0 || broken ? 1 : 0);
