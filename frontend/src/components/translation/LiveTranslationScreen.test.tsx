import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { toast } from "sonner";
import { textService } from "../../i18n";
import { useSettingsStore } from "../../stores/settingsStore";
import { deferred, fake } from "../../test/fakeNative";
import { answerSettings, flush, resetStores } from "../../test/screens";
import { AboutSettings } from "../about/AboutSettings";
import { LiveTranslationScreen, defaultSource, pairLabel } from "./LiveTranslationScreen";

const PAIRS: [string, string][] = [
  ["fr", "Français"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["zh", "中文"],
  ["en-fr", "English → Français"],
];

const TRANSLATION_COMMANDS = [
  "load_translation_model",
  "unload_translation_model",
  "delete_translation_model",
  "change_translate_to_english_setting",
];
const sequence = () =>
  fake.calls
    .filter((c) => TRANSLATION_COMMANDS.includes(c.cmd))
    .map((c) => (Object.keys(c.args).length ? `${c.cmd} ${Object.values(c.args)[0]}` : c.cmd));

async function renderScreen({ enabled = false, loaded = null as string | null, page = "en" } = {}) {
  await textService.changeLanguage(page);
  answerSettings({ translate_to_english: enabled });
  fake.answer("get_supported_translation_languages", PAIRS);
  fake.answer("is_translation_model_loaded", loaded !== null);
  fake.answer("get_translation_language", loaded);
  for (const c of TRANSLATION_COMMANDS) fake.answer(c, null);
  await useSettingsStore.getState().initialize();
  render(<LiveTranslationScreen />);
  await flush();
}

const toggle = () => screen.getByRole("checkbox", { name: "Translate to English" });
const list = () => screen.getByRole("combobox") as HTMLSelectElement;

beforeEach(async () => {
  resetStores();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("live translation", () => {
  it.each([
    ["de", "de"],
    ["zh-TW", "zh"],
    ["en", "fr"],
    ["vi", "fr"],
  ])("a %s page starts with %s", (page, code) => {
    expect(defaultSource(page, PAIRS)).toBe(code);
  });

  it("labels a pair by its name and the target English, unless the code names both", () => {
    expect(PAIRS.map(pairLabel)).toEqual([
      "Français → English",
      "Deutsch → English",
      "Español → English",
      "中文 → English",
      "English → Français",
    ]);
  });

  it("with a German page shows Deutsch selected", async () => {
    await renderScreen({ enabled: true, page: "de" });
    expect(list().value).toBe("de");
    expect(list().selectedOptions[0].textContent).toBe("Deutsch → English");
  });

  it("switching on loads the model of the language shown, locking the switch meanwhile", async () => {
    await renderScreen();
    const load = deferred<null>();
    fake.on("load_translation_model", () => load.promise);
    fireEvent.click(toggle());
    await flush();
    expect(sequence()).toEqual([
      "change_translate_to_english_setting true",
      "load_translation_model fr",
    ]);
    expect(toggle()).toBeDisabled();
    expect(list()).toBeDisabled();
    expect(screen.getByText("Installing translation model...")).toBeInTheDocument();
    load.resolve(null);
    await flush();
    expect(screen.getByText(/Translation model ready/)).toHaveTextContent("Français → English");
    expect(toggle()).toBeEnabled();
  });

  it("switching off unloads and hides the list; switching on again loads the language shown", async () => {
    await renderScreen({ enabled: true, loaded: "es" });
    expect(list().value).toBe("es");
    fireEvent.click(toggle());
    await flush();
    expect(screen.queryByRole("combobox")).toBeNull();
    fireEvent.click(toggle());
    await flush();
    expect(sequence()).toEqual([
      "change_translate_to_english_setting false",
      "unload_translation_model",
      "change_translate_to_english_setting true",
      "load_translation_model es",
    ]);
  });

  it("a new language with a model loaded unloads it and loads the new one", async () => {
    await renderScreen({ enabled: true, loaded: "fr" });
    fireEvent.change(list(), { target: { value: "es" } });
    await flush();
    expect(sequence()).toEqual(["unload_translation_model", "load_translation_model es"]);
    expect(screen.getByText(/Translation model ready/)).toHaveTextContent("Español → English");
  });

  it("a new language without a model only changes the choice", async () => {
    await renderScreen({ enabled: true });
    fireEvent.change(list(), { target: { value: "es" } });
    await flush();
    expect(sequence()).toEqual([]);
  });

  it.each([
    [
      "answers an error",
      (f: typeof fake) =>
        f.refuse("load_translation_model", "Failed to load translation model: offline"),
    ],
    [
      "fails outright",
      (f: typeof fake) =>
        f.on("load_translation_model", () => {
          throw new Error("bridge gone");
        }),
    ],
  ])(
    "a load that %s ends the loading line and shows the error; the switch stays on",
    async (_, fail) => {
      await renderScreen();
      fail(fake);
      fireEvent.click(toggle());
      await flush();
      expect(screen.getByRole("alert")).toHaveTextContent(/^Loading error: .+/);
      expect(screen.queryByText("Installing translation model...")).toBeNull();
      expect(toggle()).toBeChecked();
      expect(screen.queryByText("Delete model")).toBeNull();
    },
  );

  it("a failed reload after a language change counts as not loaded", async () => {
    await renderScreen({ enabled: true, loaded: "fr" });
    fake.refuse("load_translation_model", "Failed to load translation model: disk full");
    fireEvent.change(list(), { target: { value: "de" } });
    await flush();
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Loading error: Failed to load translation model: disk full",
    );
    expect(screen.queryByText("Delete model")).toBeNull();
  });

  it("shows and deletes the model that is loaded, not the page language's", async () => {
    await renderScreen({ enabled: true, loaded: "es", page: "de" });
    expect(list().value).toBe("es");
    await textService.changeLanguage("fr");
    await flush();
    expect(list().value).toBe("es");
    fireEvent.click(screen.getByRole("button", { name: /Supprimer le modèle/ }));
    await flush();
    expect(sequence()).toEqual([
      "change_translate_to_english_setting false",
      "delete_translation_model es",
    ]);
    expect(screen.queryByRole("combobox")).toBeNull();
  });

  it("tells the user when deleting fails", async () => {
    const errors = vi.spyOn(toast, "error").mockImplementation(() => 0);
    await renderScreen({ enabled: true, loaded: "fr" });
    fake.refuse("delete_translation_model", "Failed to delete translation model: busy");
    fireEvent.click(screen.getByRole("button", { name: /Delete model/ }));
    await flush();
    expect(errors).toHaveBeenCalledWith(
      "Failed to delete the translation model: Failed to delete translation model: busy",
    );
  });
});

describe("about", () => {
  it.each([
    ["before the answer", () => new Promise(() => {}), "v"],
    ["with the answer", () => "1.3.11", "v1.3.11"],
    [
      "when it cannot be read",
      () => {
        throw "Command plugin:app|version not allowed";
      },
      "",
    ],
  ])("shows the version %s", async (_, version, shown) => {
    await textService.changeLanguage("en");
    fake.on("plugin:app|version", version);
    render(<AboutSettings />);
    await flush();
    expect(screen.getByTestId("about-version").textContent).toBe(shown);
  });

  it("opens its links through the opener, the acknowledgments following the language", async () => {
    await textService.changeLanguage("en");
    fake.answer("plugin:app|version", "1.3.11").answer("plugin:opener|open_url", null);
    render(<AboutSettings />);
    await flush();
    const link = screen.getByRole("link", { name: /Contact us/ });
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    await flush();
    expect(click.defaultPrevented).toBe(true);
    expect(fake.callsOf("plugin:opener|open_url").map((c) => c.args.url)).toEqual([
      "https://tarvikstudios.com/velmo/support",
    ]);
    expect(screen.getByText(/whisper\.cpp and ggml/)).toBeInTheDocument();
    expect(screen.getByText("Parakeet TDT 0.6B v3 · NVIDIA · CC BY 4.0")).toBeInTheDocument();
  });
});
