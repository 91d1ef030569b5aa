// Page tests of the main window: onboarding, every section in light, dark and Arabic, and the
// controls that need a real browser (key codes, range input keys).
import { readFile } from "node:fs/promises";
import { join } from "node:path";

const fixtures = JSON.parse(
  await readFile(new URL("../../src/test/fixtures.json", import.meta.url), "utf8"),
);

export const FULL_SETTINGS = {
  ...fixtures.settings,
  audio_feedback_volume: 0.3,
  selected_model: "small",
};

const WHISPER =
  "en fr de es it pt nl pl ru uk zh zh-Hans zh-Hant ja ko ar tr cs sv da no fi el hu ro bg hr sk hi id vi th".split(
    " ",
  );

const model = (id, extra) => ({
  ...fixtures.model,
  id,
  name: id,
  filename: `${id}.bin`,
  url: `http://127.0.0.1:9/${id}.bin`,
  supported_languages: WHISPER,
  ...extra,
});

export const MODELS = [
  model("small", { size_mb: 487, is_downloaded: true, accuracy_score: 0.6, speed_score: 0.7 }),
  model("turbo", { size_mb: 1600, accuracy_score: 0.85, speed_score: 0.6, is_recommended: true }),
  model("parakeet-tdt-0.6b-v3", {
    engine_type: "Parakeet",
    url: null,
    size_mb: 478,
    is_directory: true,
    accuracy_score: 0.8,
    speed_score: 0.9,
    supported_languages: ["en", "de", "fr", "es"],
  }),
  model("sense-voice-int8", {
    engine_type: "SenseVoice",
    size_mb: 160,
    is_directory: true,
    supported_languages: ["zh", "en", "ja", "ko", "yue"],
  }),
  model("moonshine-base", { engine_type: "Moonshine", size_mb: 58 }),
];

const DEVICES = [
  { index: "default", name: "Default", is_default: true },
  { index: "0", name: "Built-in Audio Analog Stereo", is_default: false },
];

const PAIRS = [
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["it", "Italiano"],
  ["ru", "Русский"],
  ["zh", "中文"],
  ["ja", "日本語"],
  ["ar", "العربية"],
  ["nl", "Nederlands"],
  ["ko", "한국어"],
  ["pt", "Português"],
  ["en-fr", "English → Français"],
];

const CHANGES = Object.fromEntries(
  [
    "change_ptt_setting",
    "change_audio_feedback_volume_setting",
    "change_translate_to_english_setting",
    "change_app_language_setting",
    "change_debug_mode_setting",
    "suspend_binding",
    "resume_binding",
    "initialize_input_simulator",
    "initialize_shortcuts",
    "set_active_model",
    "load_translation_model",
    "unload_translation_model",
  ].map((c) => [c, null]),
);

export function answers(settings = {}) {
  const s = { ...FULL_SETTINGS, ...settings };
  return {
    ...CHANGES,
    get_app_settings: s,
    get_default_settings: FULL_SETTINGS,
    check_custom_sounds: { start: false, stop: false },
    get_available_models: MODELS,
    get_current_model: "small",
    has_any_models_available: true,
    get_transcription_model_status: "small",
    get_available_microphones: DEVICES,
    get_available_output_devices: DEVICES,
    get_available_typing_tools: ["auto"],
    get_supported_translation_languages: PAIRS,
    is_translation_model_loaded: true,
    get_translation_language: "de",
    detect_hardware: { total_ram_mb: 16000, gpu: null },
    "plugin:app|identifier": "com.tarvikstudios.velmo",
    "plugin:app|version": "1.3.11",
    "plugin:updater|check": null,
    change_binding: {
      success: true,
      binding: FULL_SETTINGS.bindings.transcribe,
      error: null,
    },
  };
}

const VARIANTS = [
  ["light", "light", "en"],
  ["dark", "dark", "en"],
  ["arabic", "dark", "ar"],
];

const SECTIONS = ["general", "file", "translation", "advanced", "about"];

export function registerMainWindowTests({
  test,
  openPage,
  check,
  noViolations,
  settled,
  artifacts,
}) {
  const calls = (page, cmd) =>
    page.evaluate((c) => window.__fakeNative.calls.filter((m) => m.cmd === c), cmd);
  const waitCall = (page, cmd, n = 1) =>
    page.waitForFunction(
      ([c, k]) => window.__fakeNative.calls.filter((m) => m.cmd === c).length >= k,
      [cmd, n],
    );

  /** A picture of the whole section: the window is made as tall as its content first. */
  async function shot(page, name) {
    await settled(page);
    const need = await page.evaluate(() => {
      const main = document.querySelector("main");
      const footer = document.querySelector("footer");
      return main ? main.scrollHeight + (footer?.offsetHeight ?? 0) : 570;
    });
    await page.setViewportSize({ width: 680, height: Math.max(570, need) });
    await settled(page);
    await page.screenshot({ path: join(artifacts, name) });
    await page.setViewportSize({ width: 680, height: 570 });
  }

  for (const [name, scheme, lang] of VARIANTS) {
    test(`main window sections: ${name}`, async ({ context, url }) => {
      const page = await openPage(context, `${url}/index.html`, {
        colorScheme: scheme,
        answers: answers({
          app_language: lang,
          translate_to_english: true,
          custom_words: ["Velmo", "Kubernetes", "Tarvik"],
          paste_method: "external_script",
          external_script_path: "/usr/local/bin/paste.sh",
          audio_feedback: lang !== "ar",
        }),
      });
      await page.waitForSelector("nav button");
      await page.waitForSelector('[data-status="ready"]');
      await page.waitForFunction((l) => document.documentElement.lang === l, lang);
      await page.evaluate(() => document.fonts.ready);
      const looks = await page.evaluate(() => {
        const html = getComputedStyle(document.documentElement);
        const nav = document.querySelector("nav").getBoundingClientRect();
        const main = document.querySelector("main").getBoundingClientRect();
        return {
          dir: document.documentElement.dir,
          size: html.fontSize,
          bg: html.backgroundColor,
          text: html.color,
          navLeft: nav.x < main.x,
          version: document.querySelector("footer").textContent,
        };
      });
      check(looks.size === "15px", `root font size ${looks.size}`);
      check(looks.dir === (lang === "ar" ? "rtl" : "ltr"), `dir ${looks.dir}`);
      check(looks.navLeft === (lang !== "ar"), `sidebar side ${JSON.stringify(looks)}`);
      check(looks.version.includes("v1.3.11"), `footer version ${looks.version}`);
      if (scheme === "dark") {
        check(looks.bg === "rgb(44, 43, 41)" && looks.text === "rgb(251, 251, 251)", looks.bg);
      } else {
        check(looks.bg === "rgb(251, 251, 251)" && looks.text === "rgb(15, 15, 15)", looks.bg);
      }
      await page.waitForFunction(
        () => !document.querySelector("main").textContent.includes("Loading"),
      );
      await shot(page, `screen-general-${name}.png`);

      // The model list with an entry's details, and the language list.
      await page.click("[data-testid=model-header]");
      await page.waitForSelector("[role=option][data-model=turbo]");
      await page.hover("[role=option][data-model=turbo]");
      await page.waitForSelector("[role=tooltip]");
      await shot(page, `screen-general-models-${name}.png`);
      await page.mouse.click(5, 5);

      const nav = page.locator("nav button");
      for (const [i, section] of SECTIONS.entries()) {
        if (i === 0 || section === "file") continue;
        await nav.nth(i).click();
        await page.waitForFunction(
          (k) => document.querySelectorAll("nav button")[k].getAttribute("aria-current") === "page",
          i,
        );
        if (section === "translation")
          await page.waitForSelector("select option[value=de]", { state: "attached" });
        if (section === "advanced") await page.waitForSelector("[data-testid=custom-words]");
        if (section === "about")
          await page.waitForFunction(
            () => document.querySelector("[data-testid=about-version]")?.textContent === "v1.3.11",
          );
        await shot(page, `screen-${section}-${name}.png`);
      }
      await noViolations(page);
      await page.close();
    });

    test(`first run through onboarding: ${name}`, async ({ context, url }) => {
      const first = {
        ...answers({ app_language: lang, selected_language: "en" }),
        has_any_models_available: false,
        get_current_model: "",
        get_available_models: MODELS.map((m) => ({ ...m, is_downloaded: false })),
        detect_hardware: { total_ram_mb: 6000, gpu: { name: "Test GPU", dedicated_vram_mb: 2048 } },
      };
      const page = await openPage(context, `${url}/index.html`, {
        colorScheme: scheme,
        answers: first,
        held: ["download_model"],
      });
      // Parakeet speaks English but has no download source here: Whisper Small comes instead.
      await waitCall(page, "download_model");
      const [dl] = await calls(page, "download_model");
      check(dl.args.modelId === "small", `downloads ${JSON.stringify(dl.args)}`);
      await page.evaluate(() =>
        window.__fakeNative.emit("model-download-progress", {
          model_id: "small",
          downloaded: 206000000,
          total: 487000000,
          percentage: 42.4,
        }),
      );
      await page.waitForFunction(() => document.body.textContent.includes("42%"));
      check(
        (await page.locator("[data-testid=onboarding-fill]").evaluate((e) => e.style.width)) ===
          "42.4%",
        "progress fill",
      );
      if (lang === "en") {
        const text = await page.evaluate(() => document.body.textContent);
        check(text.includes("limited memory"), "memory warning below 7500 MB");
      }
      await shot(page, `screen-onboarding-${name}.png`);

      await page.evaluate((models) => {
        const n = window.__fakeNative;
        n.answer("get_available_models", models);
        n.answer("get_current_model", "small");
        n.release("download_model", null);
        n.emit("model-download-complete", "small");
      }, MODELS);
      await waitCall(page, "set_active_model");
      await page.waitForSelector("nav button");
      await page.waitForSelector('[data-status="ready"]');
      const [sel] = await calls(page, "set_active_model");
      check(sel.args.modelId === "small", `activates ${JSON.stringify(sel.args)}`);
      check((await calls(page, "initialize_shortcuts")).length === 1, "shortcuts started once");
      await noViolations(page);
      await page.close();
    });
  }

  for (const [lang, scheme, shown] of [
    ["en", "light", "Download failed: HTTP 404 Not Found"],
    ["ar", "dark", "فشل التنزيل: HTTP 404 Not Found"],
  ]) {
    test(`a failed model download shows its error at the model: ${lang}`, async ({
      context,
      url,
    }) => {
      const page = await openPage(context, `${url}/index.html`, {
        colorScheme: scheme,
        answers: answers({ app_language: lang }),
        refusals: { download_model: "Failed to download model: HTTP 404 Not Found" },
      });
      await page.waitForSelector('[data-status="ready"]');
      await page.click("[data-testid=model-header]");
      await page.click("[role=option][data-model=turbo]");
      const alert = page.locator("[data-download-error=turbo]");
      await alert.waitFor();
      const text = await alert.textContent();
      check(text === shown, `error ${JSON.stringify(text)}`);
      check(await alert.isVisible(), "the error is drawn");
      // The arrow is back, and the error stays until the download is started again.
      check(
        (await page.locator("[role=option][data-model=turbo] svg[aria-label]").count()) === 1,
        "download arrow",
      );
      await shot(page, `screen-general-download-failed-${lang}.png`);
      await page.evaluate(() => window.__fakeNative.hold("download_model"));
      await page.click("[role=option][data-model=turbo]");
      await waitCall(page, "download_model", 2);
      await page.waitForFunction(() => !document.querySelector("[data-download-error]"));
      await noViolations(page);
      await page.close();
    });
  }

  test("footer update: the padded figure stays on screen, then installing and the restart", async ({
    context,
    url,
  }) => {
    const update = { rid: 3, version: "1.4.0", currentVersion: "1.3.11", date: "", body: "" };
    const page = await openPage(context, `${url}/index.html`, {
      answers: { ...answers(), "plugin:updater|check": update, "plugin:process|restart": null },
      held: ["plugin:updater|download_and_install"],
    });
    const control = page.locator("[data-testid=update-checker]");
    const label = control.locator("button, span").first();
    await page.waitForFunction(
      () =>
        document.querySelector("[data-testid=update-checker] button")?.textContent ===
        "Update available",
    );
    await control.locator("button").click();
    await waitCall(page, "plugin:updater|download_and_install");
    const step = (event, data) =>
      page.evaluate(
        ([event, data]) =>
          window.__fakeNative.emit("velmo://updater-download", { rid: 3, event, data }),
        [event, data],
      );
    await step("Started", { contentLength: 200 });
    await step("Progress", { chunkLength: 10 });
    // innerText is the text as drawn: the two filling spaces are not collapsed.
    const drawn = await label.evaluate((el) => el.innerText);
    check(drawn === "Downloading...   5%", `drawn ${JSON.stringify(drawn)}`);
    check((await control.locator("progress").count()) === 1, "progress bar");
    await step("Progress", { chunkLength: 190 });
    await step("Finished", {});
    await page.waitForFunction(
      () => document.querySelector("[data-testid=update-checker]").textContent === "Installing...",
    );
    check((await control.locator("progress").count()) === 0, "no bar while installing");
    await page.evaluate(() =>
      window.__fakeNative.release("plugin:updater|download_and_install", null),
    );
    await waitCall(page, "plugin:process|restart");
    await noViolations(page);
    await page.close();
  });

  test("shortcut capture with real key events, volume steps with arrow keys", async ({
    context,
    url,
  }) => {
    const page = await openPage(context, `${url}/index.html`, { answers: answers() });
    const box = page.locator("[data-testid=shortcut-transcribe]");
    await box.waitFor();
    check((await box.textContent()) === "Ctrl + Space", `box ${await box.textContent()}`);
    for (const [keys, stored, n] of [
      [["Control", "Shift", "KeyK"], "ctrl+shift+k", 1],
      [["Control", "Numpad7"], "ctrl+numpad7", 2],
      [["Alt", "NumpadAdd"], "alt+numpadadd", 3],
      [["Control", "PageUp"], "ctrl+pageup", 4],
    ]) {
      await box.click();
      await waitCall(page, "suspend_binding", n);
      await page.waitForFunction(
        () =>
          document.querySelector("[data-testid=shortcut-transcribe]").textContent ===
          "Press keys...",
      );
      for (const k of keys) await page.keyboard.down(k);
      for (const k of [...keys].reverse()) await page.keyboard.up(k);
      await waitCall(page, "change_binding", n);
      const all = await calls(page, "change_binding");
      check(
        all[n - 1].args.id === "transcribe" && all[n - 1].args.binding === stored,
        `stored ${JSON.stringify(all[n - 1].args)}, wanted ${stored}`,
      );
    }
    // Escape ends a capture and puts the previous shortcut back.
    await box.click();
    await waitCall(page, "suspend_binding", 5);
    await page.keyboard.press("Escape");
    await waitCall(page, "change_binding", 5);

    const slider = page.locator("input[type=range]");
    await slider.focus();
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowRight");
    await waitCall(page, "change_audio_feedback_volume_setting", 3);
    const volumes = (await calls(page, "change_audio_feedback_volume_setting")).map(
      (c) => c.args.volume,
    );
    check(JSON.stringify(volumes) === "[0.4,0.5,0.6]", `volumes ${volumes}`);
    check((await page.locator("input[type=range] + span").textContent()) === "60%", "volume label");
    await noViolations(page);
    await page.close();
  });
}
