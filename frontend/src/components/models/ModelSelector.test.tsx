import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { textService } from "../../i18n";
import { useModelStore } from "../../stores/modelStore";
import { useSettingsStore } from "../../stores/settingsStore";
import { deferred, fake } from "../../test/fakeNative";
import { answerSettings, flush, model, resetStores, setCatalogue } from "../../test/screens";
import { ModelSelector } from "./ModelSelector";
import { formatModelSize } from "./modelText";
import { availableSpeechLanguages, matchSpeechLanguages, speechLanguages } from "./speechLanguages";

const WHISPER =
  "en fr de es it pt nl pl ru uk zh zh-Hans zh-Hant ja ko ar tr cs sv da no fi el hu ro bg hr sk hi id vi th".split(
    " ",
  );

const CATALOGUE = [
  model("small", { is_downloaded: true, size_mb: 487, supported_languages: WHISPER }),
  model("turbo", { size_mb: 1600, supported_languages: WHISPER }),
  model("parakeet-tdt-0.6b-v3", { engine_type: "Parakeet", is_downloaded: true }),
  model("sense-voice-int8", {
    engine_type: "SenseVoice",
    is_downloaded: true,
    supported_languages: ["zh", "en", "ja", "ko", "yue"],
  }),
  model("moonshine-base", { engine_type: "Moonshine", is_downloaded: true }),
  model("my-model", { name: "My Model", is_custom: true, is_downloaded: true }),
];

const header = () => screen.getByTestId("model-header");
const entries = () => screen.queryAllByRole("option").filter((o) => o.hasAttribute("data-model"));
const entry = (id: string) => document.querySelector(`[data-model="${id}"]`) as HTMLElement;

async function renderSelector(current: string, models = CATALOGUE, language = "auto") {
  answerSettings({ selected_language: language });
  await useSettingsStore.getState().initialize();
  setCatalogue(models, current);
  render(<ModelSelector />);
  await flush();
}

beforeEach(async () => {
  resetStores();
  await textService.changeLanguage("en");
});

describe("model list", () => {
  it("lists the Whisper, SenseVoice and Parakeet models of the catalogue, not custom or Moonshine ones", async () => {
    await renderSelector("small");
    expect(header()).toHaveTextContent("Whisper Small");
    expect(entries()).toEqual([]);
    fireEvent.click(header());
    expect(entries().map((e) => e.dataset.model)).toEqual([
      "small",
      "turbo",
      "parakeet-tdt-0.6b-v3",
      "sense-voice-int8",
    ]);
    fireEvent.mouseDown(document.body);
    await flush();
    expect(entries()).toEqual([]);
  });

  it("shows an active custom model by its name, with the listed model to switch to", async () => {
    await renderSelector("my-model", [CATALOGUE[0], CATALOGUE[5]]);
    expect(header()).toHaveTextContent("My Model");
    fireEvent.click(header());
    expect(entries().map((e) => e.dataset.model)).toEqual(["small"]);
  });

  it("with the active model the only one listed, opening shows no list", async () => {
    await renderSelector("small", [CATALOGUE[0], CATALOGUE[4]]);
    fireEvent.click(header());
    expect(entries()).toEqual([]);
  });

  it.each([
    [1000, "1.0 Go", "~3 GB RAM"],
    [1600, "1.6 Go", "~3 GB RAM"],
    [500, "500 Mo", "~1 GB RAM"],
    [488, "488 Mo", "~1 GB RAM"],
  ])("a model of %i MB shows %s and %s", async (mb, size, ram) => {
    expect(formatModelSize(mb)).toBe(size);
    await renderSelector("small", [CATALOGUE[0], model("turbo", { size_mb: mb })]);
    fireEvent.click(header());
    fireEvent.mouseEnter(entry("turbo").parentElement!);
    const card = screen.getByRole("tooltip");
    expect(card).toHaveTextContent(size);
    expect(card).toHaveTextContent(ram);
  });

  it("shows download progress without the details card, and the speed only once measured", async () => {
    await renderSelector("small");
    fake.on("download_model", () => new Promise(() => {}));
    fireEvent.click(header());
    fireEvent.click(entry("turbo"));
    await flush();
    expect(fake.callsOf("download_model").map((c) => c.args)).toEqual([{ modelId: "turbo" }]);
    useModelStore.setState((s) => ({
      downloadProgress: {
        ...s.downloadProgress,
        turbo: { model_id: "turbo", downloaded: 1, total: 2, percentage: 41.6 },
      },
    }));
    await flush();
    expect(entry("turbo")).toHaveTextContent("42%");
    expect(entry("turbo")).not.toHaveTextContent("Mo/s");
    fireEvent.mouseEnter(entry("turbo").parentElement!);
    expect(screen.queryByRole("tooltip")).toBeNull();
    useModelStore.setState((s) => ({
      downloadStats: {
        ...s.downloadStats,
        turbo: { startTime: 0, lastUpdate: 1, totalDownloaded: 1, speed: 3.44 },
      },
    }));
    await flush();
    expect(entry("turbo")).toHaveTextContent("42%3.4 Mo/s");
    fireEvent.click(entry("turbo"));
    await flush();
    expect(fake.callsOf("download_model")).toHaveLength(1);
    expect(entries()).not.toEqual([]);
  });

  it.each([
    ["en", "Failed to download model: HTTP 404 Not Found", "Download failed: HTTP 404 Not Found"],
    ["de", "Connection failed: refused", "Download fehlgeschlagen: Connection failed: refused"],
  ])(
    "in %s shows a failed download's error at its model until it is started again",
    async (lang, error, shown) => {
      await textService.changeLanguage(lang);
      await renderSelector("small");
      const answer = deferred<null>();
      fake.on("download_model", () => answer.promise);
      fireEvent.click(header());
      fireEvent.click(entry("turbo"));
      await flush();
      answer.reject(error);
      await flush();
      const alert = within(entry("turbo").parentElement!).getByRole("alert");
      expect(alert).toHaveTextContent(shown);
      expect(screen.getAllByRole("alert")).toHaveLength(1);
      // The download arrow is back to start it again.
      expect(
        within(entry("turbo")).getByLabelText(textService.t("onboarding.download")),
      ).toBeTruthy();
      fake.on("download_model", () => new Promise(() => {}));
      fireEvent.click(entry("turbo"));
      await flush();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(fake.callsOf("download_model")).toHaveLength(2);
    },
  );

  it("two quick choices are activated in the order made, the last one staying active", async () => {
    await renderSelector("small");
    const first = deferred<null>();
    fake.on("set_active_model", ({ modelId }) =>
      modelId === "parakeet-tdt-0.6b-v3" ? first.promise : null,
    );
    fireEvent.click(header());
    fireEvent.click(entry("parakeet-tdt-0.6b-v3"));
    fireEvent.click(header());
    fireEvent.click(entry("sense-voice-int8"));
    await flush();
    expect(fake.callsOf("set_active_model").map((c) => c.args.modelId)).toEqual([
      "parakeet-tdt-0.6b-v3",
    ]);
    first.resolve(null);
    await flush();
    expect(fake.callsOf("set_active_model").map((c) => c.args.modelId)).toEqual([
      "parakeet-tdt-0.6b-v3",
      "sense-voice-int8",
    ]);
    expect(useModelStore.getState().currentModel).toBe("sense-voice-int8");
  });

  it("choosing the active model only closes the list", async () => {
    await renderSelector("small");
    fireEvent.click(header());
    fireEvent.click(entry("small"));
    expect(entries()).toEqual([]);
    expect(fake.callsOf("set_active_model")).toEqual([]);
  });

  it.each([
    ["small", true],
    ["sense-voice-int8", true],
    ["parakeet-tdt-0.6b-v3", false],
  ])("with %s active the Language group is shown: %s", async (id, shown) => {
    await renderSelector(id);
    expect(screen.queryAllByText("Language").length > 0).toBe(shown);
  });
});

describe("speech languages", () => {
  it("offers Auto Detect and the 31 catalogue codes the list knows for a Whisper model", () => {
    const options = availableSpeechLanguages(WHISPER);
    expect(options).toHaveLength(32);
    expect(options[0].value).toBe("auto");
    expect(options.map((o) => o.value)).toEqual(
      expect.arrayContaining(["zh-Hans", "zh-Hant", "th"]),
    );
  });

  it.each([
    [
      ["zh", "en", "ja", "ko", "yue"],
      ["auto", "en", "zh-Hans", "zh-Hant", "yue", "ko", "ja"],
    ],
    [[], speechLanguages.map((l) => l.value)],
    [undefined, speechLanguages.map((l) => l.value)],
  ])("a model listing %j offers %j", (codes, offered) => {
    expect(availableSpeechLanguages(codes).map((o) => o.value)).toEqual(offered);
  });

  it.each([
    ["chin", ["zh-Hans", "zh-Hant"]],
    ["CHIN", ["zh-Hans", "zh-Hant"]],
    ["", null],
    ["xyz", []],
  ])("searching %j finds %j", (search, found) => {
    const all = availableSpeechLanguages(undefined);
    const hits = matchSpeechLanguages(all, search).map((l) => l.value);
    expect(hits).toEqual(found ?? all.map((l) => l.value));
  });

  const button = () =>
    screen.getAllByRole("button").find((b) => b.getAttribute("aria-haspopup") === "listbox")!;
  const search = () => screen.getByPlaceholderText("Search languages...");

  it.each([
    ["chin", "zh-Hans"],
    ["", "auto"],
  ])("Enter after %j chooses %s and closes the list", async (text, chosen) => {
    await renderSelector("small", CATALOGUE, "de");
    expect(button()).toHaveTextContent("German");
    fireEvent.click(button());
    expect(search()).toHaveFocus();
    fireEvent.change(search(), { target: { value: text } });
    fireEvent.keyDown(search(), { key: "Enter" });
    await flush();
    expect(fake.callsOf("change_selected_language_setting").map((c) => c.args)).toEqual([
      { language: chosen },
    ]);
    expect(screen.queryByPlaceholderText("Search languages...")).toBeNull();
  });

  it("shows a stored language that the list lacks as it is, and says when nothing matches", async () => {
    await renderSelector("small", CATALOGUE, "zh");
    expect(button()).toHaveTextContent(/^zh$/);
    fireEvent.click(button());
    fireEvent.change(search(), { target: { value: "klingon" } });
    expect(screen.getByText("No languages found")).toBeInTheDocument();
    fireEvent.keyDown(search(), { key: "Escape" });
    fireEvent.click(button());
    expect(search()).toHaveValue("");
    expect(within(screen.getAllByRole("listbox").at(-1)!).getAllByRole("option")).toHaveLength(32);
  });
});
