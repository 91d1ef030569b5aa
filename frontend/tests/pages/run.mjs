// Page tests: the built pages in Debian's Chromium, served on 127.0.0.1 with a fake native
// end. Screenshots go to test-artifacts/ to be looked at; nothing is compared pixel by pixel.
// Prints "N passed, N failed"; writes {passed, failed} to $VELMO_PAGE_COUNTS when set.
import { mkdtemp, mkdir, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";
import { registerMainWindowTests, answers as windowAnswers } from "./main-window.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "../..");
const artifacts = join(frontend, "test-artifacts");
const fakeNative = (await readFile(join(here, "fake-native.js"), "utf8")).trim().replace(/;$/, "");

const CHROMIUM = process.env.VELMO_CHROMIUM ?? "/usr/bin/chromium";
const FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];
const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

const SETTINGS = {
  app_language: "en",
  bindings: {},
  audio_feedback: true,
  selected_microphone: null,
  clamshell_microphone: null,
  selected_output_device: null,
};

function check(cond, message) {
  if (!cond) throw new Error(message);
}

async function openPage(
  context,
  url,
  { answers = {}, refusals = {}, held = [], colorScheme = "light" } = {},
) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource"))
      errors.push(m.text());
  });
  page.on("response", (r) => {
    // The browser asks for a site icon on its own; the pages never do.
    if (r.status() >= 400 && !r.url().endsWith("/favicon.ico"))
      errors.push(`${r.status()} ${r.url()}`);
  });
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(`(${fakeNative})(${JSON.stringify({ answers, refusals, held })})`);
  await page.goto(url, { waitUntil: "load" });
  page.velmoErrors = errors;
  return page;
}

async function noViolations(page) {
  const v = await page.evaluate(() => window.__fakeNative.violations);
  check(v.length === 0, `policy violations: ${v.join(", ")}`);
  check(page.velmoErrors.length === 0, `page errors: ${page.velmoErrors.join(" | ")}`);
}

const waitListening = (page, events) =>
  page.waitForFunction(
    (names) => names.every((n) => window.__fakeNative.listened().includes(n)),
    events,
  );

/** Counts the coloured dots on the overlay canvas and samples dot 0 and dot 3. */
function canvasDots(page) {
  return page.evaluate(() => {
    const c = document.querySelector("canvas.audio-wave");
    if (!c) return null;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const at = (x, y) => Array.from(d.slice((y * c.width + x) * 4, (y * c.width + x) * 4 + 4));
    let runs = 0;
    let inside = false;
    for (let x = 0; x < c.width; x++) {
      let any = false;
      for (let y = 0; y < c.height; y++) if (d[(y * c.width + x) * 4 + 3] > 40) any = true;
      if (any && !inside) runs++;
      inside = any;
    }
    // Brightest pixel in each dot's column.
    const column = (x) => {
      let best = [0, 0, 0, 0];
      for (let y = 0; y < c.height; y++) {
        const p = at(x, y);
        if (p[3] > best[3]) best = p;
      }
      return best;
    };
    return { runs, dot0: column(15), dot3: column(60) };
  });
}

async function overlayScreenshot(page, name) {
  await page.evaluate(() => {
    document.body.style.background = "#1f1f1f";
  });
  await page.locator(".recording-overlay").screenshot({ path: join(artifacts, name) });
  await page.evaluate(() => {
    document.body.style.background = "";
  });
}

/** Waits until every finite animation and transition of the page has ended. */
const settled = (page) =>
  page.waitForFunction(() =>
    document
      .getAnimations()
      .every((a) => a.playState !== "running" || a.effect.getTiming().iterations === Infinity),
  );

/** Waits until the wave's dot 3 is drawn in the wanted colour. */
const waveColour = (page, kind) =>
  page.waitForFunction((k) => {
    const c = document.querySelector("canvas.audio-wave");
    if (!c) return false;
    const d = c.getContext("2d").getImageData(60, 0, 1, c.height).data;
    for (let y = 0; y < c.height; y++) {
      const [r, g, b, a] = d.slice(y * 4, y * 4 + 4);
      if (a < 100) continue;
      if (k === "white" && r > 200 && g > 200 && b > 200) return true;
      if (k === "green" && g > 150 && r < 150) return true;
    }
    return false;
  }, kind);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test("build output has the eleven embedded files and a text table per language, pages pointing at them", async () => {
  const dist = join(frontend, "dist");
  const list = async (dir, pre = "") =>
    (await readdir(join(dist, pre), { withFileTypes: true })).flatMap((e) =>
      e.isDirectory() ? [] : [`/${pre}${e.name}`],
    );
  const files = [
    ...(await list(dist)),
    ...(await list(dist, "src/overlay/")),
    ...(await list(dist, "assets/")),
  ].sort();
  const shapes = [
    /^\/index\.html$/,
    /^\/src\/overlay\/index\.html$/,
    /^\/assets\/index-[\w-]{8}\.js$/,
    /^\/assets\/texts-[\w-]{8}\.js$/,
    /^\/assets\/main-[\w-]{8}\.js$/,
    /^\/assets\/overlay-[\w-]{8}\.js$/,
    /^\/assets\/main-[\w-]{8}\.css$/,
    /^\/assets\/overlay-[\w-]{8}\.css$/,
    /^\/assets\/128x128-[\w-]{8}\.png$/,
    /^\/assets\/app-icon-[\w-]{8}\.png$/,
    /^\/assets\/GeistPixel-Circle-[\w-]{8}\.woff2$/,
  ];
  // Every language but English has its texts in a chunk of its own, fetched when it is used.
  const tables = files.filter((f) => /^\/assets\/texts-[a-z]{2}(-[A-Z]{2})?-[\w-]{8}\.js$/.test(f));
  check(tables.length === 16, `sixteen language tables, got ${tables.join(" ")}`);
  check(files.length === 11 + 16, `eleven files and the tables, got ${files.join(" ")}`);
  const key = (re) => files.find((f) => re.test(f));
  for (const re of shapes) check(key(re), `no file like ${re}`);
  for (const [page, own] of [
    ["/index.html", "main"],
    ["/src/overlay/index.html", "overlay"],
  ]) {
    const html = await readFile(join(dist, page), "utf8");
    const shared = key(/^\/assets\/index-.*\.js$/);
    const script = key(new RegExp(`^/assets/${own}-.*\\.js$`));
    const sheet = key(new RegExp(`^/assets/${own}-.*\\.css$`));
    check(
      html.includes(`<script type="module" crossorigin src="${script}"></script>`),
      `${page} script`,
    );
    check(
      html.includes(`<link rel="modulepreload" crossorigin href="${shared}">`),
      `${page} preload`,
    );
    check(
      html.includes(`<link rel="stylesheet" crossorigin href="${sheet}">`),
      `${page} style sheet`,
    );
    check(!/<script(?![^>]*\bsrc=)[^>]*>/.test(html), `${page} has an inline script`);
    check(/<html lang="en" dir="ltr">/.test(html) && html.includes('<div id="root"></div>'), page);
  }
  const overlay = await readFile(join(dist, "src/overlay/index.html"), "utf8");
  // The text tables are the main page's alone: the overlay shows no text.
  const texts = key(/^\/assets\/texts-[\w-]{8}\.js$/);
  check(!overlay.includes(texts), "the overlay page loads the text tables");
  const index = await readFile(join(dist, "index.html"), "utf8");
  check(
    index.includes(`<link rel="modulepreload" crossorigin href="${texts}">`),
    "main page preloads the text service",
  );
  for (const t of tables) check(!index.includes(t) && !overlay.includes(t), `a page preloads ${t}`);
  check(
    overlay.includes('<style nonce="__VELMO_STYLE_NONCE__">'),
    "overlay style nonce placeholder",
  );
  check(overlay.includes("<title>Recording Overlay</title>"), "overlay title");
  check(!index.includes("<style"), "main page has no inline style");
  check(index.includes("<title>Velmo</title>") && index.includes('name="viewport"'), "main head");
  for (const f of files.filter((f) => f.endsWith(".js"))) {
    const js = await readFile(join(dist, f), "utf8");
    check(!/\beval\(|new Function\(/.test(js), `${f} evaluates code`);
  }
});

test("overlay draws its wave and dots in each state", async ({ context, url }) => {
  const page = await openPage(context, `${url}/src/overlay/index.html`, {
    answers: { get_app_settings: SETTINGS },
  });
  await waitListening(page, [
    "show-overlay",
    "hide-overlay",
    "action-selected",
    "action-deselected",
    "mic-level",
  ]);
  const pill = page.locator(".recording-overlay");
  check((await pill.getAttribute("class")).includes("is-hidden"), "starts hidden");

  // Recording: white dots before any level, green after, dot 0 red throughout.
  await page.evaluate(() => window.__fakeNative.emit("show-overlay", "recording"));
  await page.waitForFunction(() => document.querySelector(".recording-overlay.is-visible"));
  await waveColour(page, "white");
  await settled(page);
  let dots = await canvasDots(page);
  check(dots && dots.runs === 7, `seven dots in silence, saw ${dots?.runs}`);
  check(dots.dot0[0] > 200 && dots.dot0[1] < 150, `dot 0 red: ${dots.dot0}`);
  check(
    dots.dot3[0] > 200 && dots.dot3[1] > 200 && dots.dot3[2] > 200,
    `white before levels: ${dots.dot3}`,
  );
  await overlayScreenshot(page, "overlay-recording-silent.png");

  await page.evaluate(() => {
    const levels = Array.from({ length: 16 }, (_, i) => 0.3 + 0.02 * i);
    for (let i = 0; i < 6; i++) window.__fakeNative.emit("mic-level", levels);
    window.__fakeNative.emit("action-selected", { key: 2, name: "Polish" });
  });
  await waveColour(page, "green");
  dots = await canvasDots(page);
  check(dots.runs === 7, `seven dots with levels, saw ${dots.runs}`);
  check(dots.dot3[1] > 150 && dots.dot3[0] < 150, `green with levels: ${dots.dot3}`);
  check((await page.locator(".action-badge").textContent()) === "2", "action badge shows key");
  await settled(page);
  await overlayScreenshot(page, "overlay-recording-levels.png");

  for (const state of ["transcribing", "processing", "success"]) {
    await page.evaluate((s) => window.__fakeNative.emit("show-overlay", s), state);
    const cls = state === "success" ? ".success-dot" : ".processing-dot";
    await page.waitForFunction((c) => document.querySelectorAll(c).length === 3, cls);
    check((await page.locator("canvas").count()) === 0, `no wave while ${state}`);
    const colour = await page
      .locator(cls)
      .first()
      .evaluate((e) => getComputedStyle(e).backgroundColor);
    const want = state === "success" ? "rgba(74, 222, 128, 0.9" : "rgba(255, 255, 255, 0.7";
    check(colour.startsWith(want), `${state} dot colour ${colour}`);
    await settled(page);
    await overlayScreenshot(page, `overlay-${state}.png`);
  }

  await page.evaluate(() => window.__fakeNative.emit("hide-overlay"));
  await page.waitForFunction(() => document.querySelector(".recording-overlay.is-hidden"));
  check((await page.locator(".success-dot").count()) === 3, "green dots stay after hide");
  await noViolations(page);
  await page.close();
});

test("overlay mirrors its pill for Arabic", async ({ context, url }) => {
  const page = await openPage(context, `${url}/src/overlay/index.html`, {
    answers: { get_app_settings: { ...SETTINGS, app_language: "ar-EG" } },
  });
  await waitListening(page, ["show-overlay", "action-selected"]);
  await page.evaluate(() => {
    window.__fakeNative.emit("show-overlay", "recording");
  });
  await page.waitForFunction(() => document.querySelector(".recording-overlay.is-visible"));
  await page.evaluate(() => window.__fakeNative.emit("action-selected", { key: 7, name: "x" }));
  await page.waitForSelector(".action-badge");
  check((await page.locator(".recording-overlay").getAttribute("dir")) === "rtl", "pill dir rtl");
  const [badge, wave] = await Promise.all(
    [".action-badge", ".audio-wave"].map((s) => page.locator(s).boundingBox()),
  );
  check(badge.x > wave.x, "badge to the right of the wave");
  check((await page.evaluate(() => document.documentElement.dir)) === "rtl", "document rtl");
  await settled(page);
  await overlayScreenshot(page, "overlay-recording-rtl.png");
  await noViolations(page);
  await page.close();
});

registerMainWindowTests({ test, openPage, check, noViolations, settled, waitListening, artifacts });

for (const [name, scheme, lang] of [
  ["light", "light", "en"],
  ["dark", "dark", "en"],
  ["arabic-rtl", "light", "ar"],
]) {
  test(`controls gallery: ${name}`, async ({ context, url }) => {
    const page = await openPage(context, `${url}/__gallery/index.html?lang=${lang}`, {
      colorScheme: scheme,
      answers: {
        get_app_settings: { ...SETTINGS, app_language: lang },
        get_default_settings: SETTINGS,
        check_custom_sounds: { start: false, stop: false },
        change_app_language_setting: null,
      },
    });
    await page.waitForSelector("[data-setting-row]");
    await page.evaluate(() => document.fonts.ready);
    const logo = await page.evaluate(() => {
      const l = getComputedStyle(document.querySelector(".logotype"));
      return {
        loaded: document.fonts.check('28px "Geist Pixel Circle"'),
        family: l.fontFamily,
        colour: l.color,
        bg: getComputedStyle(document.documentElement).backgroundColor,
      };
    });
    check(logo.loaded && logo.family.includes("Geist Pixel Circle"), JSON.stringify(logo));
    if (scheme === "dark") check(logo.colour === "rgb(255, 255, 255)", `logotype ${logo.colour}`);
    else check(logo.colour !== logo.bg && logo.colour !== "rgb(255, 255, 255)", logo.colour);
    const dir = await page.evaluate(() => document.documentElement.dir);
    check(dir === (lang === "ar" ? "rtl" : "ltr"), `document dir ${dir}`);

    // The switch that is on has its knob at the end side.
    const sw = await page.evaluate(() => {
      const track = document.querySelector(".toggle-track").getBoundingClientRect();
      const knob = document.querySelector(".toggle-knob").getBoundingClientRect();
      return { track: track.x + track.width / 2, knob: knob.x + knob.width / 2 };
    });
    if (lang === "ar") check(sw.knob < sw.track, `knob left in rtl: ${JSON.stringify(sw)}`);
    else check(sw.knob > sw.track, `knob right in ltr: ${JSON.stringify(sw)}`);

    // Primary buttons, switches and progress fills look the same in both schemes.
    const accent = await page.evaluate(() => [
      getComputedStyle(document.querySelector("#buttons button")).backgroundColor,
      getComputedStyle(document.querySelector(".toggle-track")).backgroundColor,
    ]);
    check(
      accent.every((c) => c === "rgb(74, 122, 212)"),
      `accent colours ${accent}`,
    );

    await page.screenshot({ path: join(artifacts, `gallery-${name}.png`), fullPage: true });

    // An open list and an open explanation.
    await page.locator("[aria-haspopup=listbox]").nth(1).click();
    await page.waitForSelector("[role=listbox]");
    await page.locator('[aria-label="More information"]').first().hover();
    await page.waitForSelector("[role=tooltip][data-side]:not([data-side=none])");
    await settled(page);
    await page.screenshot({ path: join(artifacts, `gallery-${name}-open.png`), fullPage: true });
    await page.mouse.move(0, 0);
    await page.mouse.click(2, 2);

    await page.click("#toast-success");
    await page.click("#toast-error");
    await page.waitForSelector("[data-sonner-toast][data-mounted=true]");
    await settled(page);
    const toast = await page
      .locator("[data-sonner-toast]")
      .first()
      .evaluate((e) => ({
        bg: getComputedStyle(e).backgroundColor,
        right: window.innerWidth - e.getBoundingClientRect().right,
      }));
    check(Math.abs(toast.right - 24) < 2, `toast 24 px from the right: ${toast.right}`);
    check(
      toast.bg === (scheme === "dark" ? "rgb(44, 43, 41)" : "rgb(251, 251, 251)"),
      `toast background ${toast.bg}`,
    );
    await page.screenshot({ path: join(artifacts, `gallery-${name}-toasts.png`) });
    await noViolations(page);
    await page.close();
  });
}

/**
 * Texts that do not fit: every visible text whose line box reaches past the nearest box that
 * clips it (an ancestor whose overflow is not visible) or past the window's sides. Text cut
 * with an ellipsis counts too: its line box is wider than the element.
 */
const cutTexts = (page) =>
  page.evaluate(() => {
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || !el || el.closest("script, style")) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const box = range.getBoundingClientRect();
      if (box.width === 0 || getComputedStyle(el).visibility === "hidden") continue;
      let left = 0;
      let right = window.innerWidth;
      for (let a = el; a; a = a.parentElement) {
        if (getComputedStyle(a).overflowX === "visible") continue;
        const b = a.getBoundingClientRect();
        left = Math.max(left, b.left);
        right = Math.min(right, b.right);
      }
      if (right - left <= 2) continue; // visually hidden labels
      if (box.left < left - 1 || box.right > right + 1) out.push(n.textContent.trim());
    }
    return out;
  });

/**
 * Setting rows whose explanation reaches the control: the title block and the control of each
 * row laid out side by side must keep at least `MIN_GAP` px between them, on whichever side
 * the control stands.
 */
const MIN_GAP = 12;
const crampedRows = (page) =>
  page.evaluate((min) => {
    const out = [];
    for (const row of document.querySelectorAll("[data-setting-row]")) {
      const style = getComputedStyle(row);
      if (style.display !== "flex" || style.flexDirection !== "row" || row.children.length < 2)
        continue;
      const head = row.children[0].getBoundingClientRect();
      const control = row.children[1].getBoundingClientRect();
      if (head.width === 0 || control.width === 0) continue;
      const gap = row.closest("[dir=rtl]") ? head.left - control.right : control.left - head.right;
      if (gap < min) out.push(`${row.querySelector("h3")?.textContent}: ${Math.round(gap)} px`);
    }
    return out;
  }, MIN_GAP);

const flatten = (tree, prefix = "", out = new Map()) => {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === "object") flatten(v, key, out);
    else out.set(key, v);
  }
  return out;
};
const readTable = async (code) =>
  flatten(JSON.parse(await readFile(join(frontend, `src/i18n/locales/${code}/translation.json`))));
const ENGLISH = await readTable("en");

/** The English texts that `code`'s table gives in words of its own under every key. */
async function untranslatedInEnglish(code) {
  const own = await readTable(code);
  const kept = new Set([...ENGLISH].filter(([k, v]) => own.get(k) === v).map(([, v]) => v));
  return [...new Set(ENGLISH.values())].filter((v) => !kept.has(v) && !FIXED_ENGLISH.has(v));
}

// Texts that stay English in every language: the sound server's name of the default device, the
// automatic speech language, and the list placeholder.
const FIXED_ENGLISH = new Set(["Default", "Auto Detect", "Select an option..."]);

/** Visible texts and field placeholders of the page that are one of `english`. */
const englishTexts = (page, english) =>
  page.evaluate((list) => {
    const wanted = new Set(list);
    const out = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent.trim();
      if (wanted.has(text) && n.parentElement?.getClientRects().length) out.push(text);
    }
    for (const f of document.querySelectorAll("[placeholder]"))
      if (wanted.has(f.placeholder)) out.push(f.placeholder);
    return out;
  }, english);

// Every language is checked for cut texts, cramped rows and texts left in English on the main
// window's screens; the four whose texts run longest or are drawn most differently from English
// also leave screenshots.
const SCREENSHOTS = new Set(["de", "ja", "ru", "ar"]);
const SCREENS = [
  ["general", 0, '[data-status="ready"]'],
  ["translation", 2, "main h2, main h3"],
  ["advanced", 3, "[data-testid=custom-words]"],
  ["about", 4, "[data-testid=about-version]"],
];
const FILE_ENTRY = 1;
const PICKED = "/home/user/Recordings/Team meeting 2024-05-17.mp3";
const DROPPED = "/home/user/Downloads/Interview with the new product manager.m4a";
const PARTIAL =
  "Good morning everyone, thanks for joining. Today we look at the release plan and the open questions from last week.";

const TABLES = await readdir(join(frontend, "src/i18n/locales"));

for (const lang of TABLES.sort()) {
  const shots = SCREENSHOTS.has(lang);
  test(`pages in ${lang}: direction, nothing cut or cramped, nothing in English${shots ? ", screenshots" : ""}`, async ({
    context,
    url,
  }) => {
    const dir = lang === "ar" ? "rtl" : "ltr";
    const english = lang === "en" ? [] : await untranslatedInEnglish(lang);
    const main = await openPage(context, `${url}/index.html`, {
      answers: {
        ...windowAnswers({
          app_language: lang,
          audio_feedback: true,
          custom_words: ["Velmo", "Kubernetes"],
          paste_method: "direct",
        }),
        get_supported_audio_extensions: ["mp3", "wav", "m4a"],
        "plugin:dialog|open": PICKED,
        cancel_file_transcription: true,
      },
      held: ["transcribe_file"],
    });
    await main.waitForSelector("nav button");
    await main.waitForFunction((l) => document.documentElement.lang === l, lang);
    await main.evaluate(() => document.fonts.ready);
    const rootDir = await main.evaluate(() => [
      document.documentElement.dir,
      document.querySelector("#root > div")?.getAttribute("dir"),
    ]);
    check(
      rootDir.every((d) => d === dir),
      `main page dir ${rootDir}`,
    );
    const found = [];
    const inspect = async (screen) => {
      // The whole screen at once: the window grows to the screen's height.
      await settled(main);
      const height = await main.evaluate(
        () =>
          document.querySelector("main").scrollHeight +
          (document.querySelector("footer")?.offsetHeight ?? 0),
      );
      await main.setViewportSize({ width: 680, height: Math.max(570, height) });
      await settled(main);
      if (shots) await main.screenshot({ path: join(artifacts, `lang-${lang}-${screen}.png`) });
      for (const text of await cutTexts(main)) found.push(`${screen}: cut ${text}`);
      for (const row of await crampedRows(main)) found.push(`${screen}: cramped ${row}`);
      for (const text of await englishTexts(main, english))
        found.push(`${screen}: in English ${text}`);
      await main.setViewportSize({ width: 680, height: 570 });
    };
    for (const [screen, entry, ready] of SCREENS) {
      await main.locator("nav button").nth(entry).click();
      await main.waitForSelector(ready);
      await inspect(screen);
    }

    // The File screen in each of its views: chosen in the dialog, running with the text so far,
    // a second file dropped while it runs, the result, a file dropped on the result, an error.
    const fake = (fn, ...args) => main.evaluate(fn, args);
    await main.locator("nav button").nth(FILE_ENTRY).click();
    await main.waitForSelector("[data-testid=file-drop-zone]");
    await main.waitForFunction(() => window.__fakeNative.listened().includes("velmo://drag-drop"));
    await inspect("file-idle");
    await main.click("[data-testid=file-drop-zone]");
    await main.waitForFunction(() =>
      window.__fakeNative.calls.some((c) => c.cmd === "transcribe_file"),
    );
    await fake(
      ([text]) =>
        window.__fakeNative.emit("file-transcription-progress", {
          percent: 40,
          current_segment: 2,
          total_segments: 5,
          partial_text: text,
        }),
      PARTIAL,
    );
    await main.waitForSelector("[role=progressbar][aria-valuenow='40']");
    await inspect("file-transcribing");
    const drop = (path) =>
      fake(([p]) => window.__fakeNative.emit("velmo://drag-drop", { paths: [p] }), path);
    const choose = async (which) => {
      const buttons = main.locator("main button");
      await buttons.nth(which === "yes" ? 0 : 1).click();
    };
    await drop(DROPPED);
    await main.waitForFunction((name) => document.body.textContent.includes(name), "Interview");
    await inspect("file-replace");
    await choose("no");
    await fake(([text]) => window.__fakeNative.release("transcribe_file", text), PARTIAL);
    await main.waitForSelector("[data-testid=file-transcription-result]");
    await inspect("file-done");
    await drop(DROPPED);
    await main.waitForFunction((name) => document.body.textContent.includes(name), "Interview");
    await inspect("file-discard");
    await fake(() =>
      window.__fakeNative.refuse("transcribe_file", "Unsupported audio format: interview.m4a"),
    );
    await choose("yes");
    await main.waitForSelector("main .text-red-400");
    await inspect("file-error");

    check(found.length === 0, `found: ${[...new Set(found)].join(" | ")}`);
    await noViolations(main);
    await main.close();
    if (!shots) return;

    const overlay = await openPage(context, `${url}/src/overlay/index.html`, {
      answers: { get_app_settings: { ...SETTINGS, app_language: lang } },
    });
    await waitListening(overlay, ["show-overlay", "action-selected"]);
    await overlay.evaluate(() => {
      window.__fakeNative.emit("show-overlay", "recording");
    });
    await overlay.waitForFunction(() => document.querySelector(".recording-overlay.is-visible"));
    await overlay.evaluate(() => {
      window.__fakeNative.emit("mic-level", Array(16).fill(0.5));
      window.__fakeNative.emit("action-selected", { key: 3, name: "x" });
    });
    await overlay.waitForSelector(".action-badge");
    check(
      (await overlay.locator(".recording-overlay").getAttribute("dir")) === dir,
      "overlay pill dir",
    );
    // Everything the pill shows lies inside it.
    const spill = await overlay.evaluate(() => {
      const pill = document.querySelector(".recording-overlay").getBoundingClientRect();
      return [...document.querySelectorAll(".recording-overlay *")]
        .map((e) => [e.className, e.getBoundingClientRect()])
        .filter(([, r]) => r.width > 0)
        .filter(
          ([, r]) =>
            r.left < pill.left ||
            r.right > pill.right ||
            r.top < pill.top ||
            r.bottom > pill.bottom,
        )
        .map(([c]) => c);
    });
    check(spill.length === 0, `outside the pill: ${spill.join(", ")}`);
    await settled(overlay);
    await overlayScreenshot(overlay, `lang-${lang}-overlay-recording.png`);
    await overlay.evaluate(() => window.__fakeNative.emit("show-overlay", "transcribing"));
    await overlay.waitForFunction(() => document.querySelectorAll(".processing-dot").length === 3);
    await settled(overlay);
    await overlayScreenshot(overlay, `lang-${lang}-overlay-transcribing.png`);
    await noViolations(overlay);
    await overlay.close();
  });
}

async function main() {
  await mkdir(artifacts, { recursive: true });
  const server = await startServer(frontend);
  const profile = await mkdtemp(join(tmpdir(), "velmo-chromium-"));
  let context;
  let passed = 0;
  let failed = 0;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      chromiumSandbox: !isRoot,
      args: FLAGS,
      viewport: { width: 680, height: 570 },
    });
    for (const t of tests) {
      const started = Date.now();
      try {
        await t.fn({ context, url: server.url });
        passed++;
        console.log(`  ok   ${t.name} (${Date.now() - started} ms)`);
      } catch (e) {
        failed++;
        console.log(`  FAIL ${t.name}\n       ${e?.stack ?? e}`);
      }
    }
  } catch (e) {
    console.log(`page tests could not run: ${e?.stack ?? e}`);
    failed += tests.length - passed - failed;
  } finally {
    await context?.close().catch(() => {});
    await server.close();
    await rm(profile, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  if (process.env.VELMO_PAGE_COUNTS) {
    await writeFile(process.env.VELMO_PAGE_COUNTS, JSON.stringify({ passed, failed }));
  }
  process.exitCode = failed > 0 ? 1 : 0;
}

await main();
