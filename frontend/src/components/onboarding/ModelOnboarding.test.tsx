import { beforeEach, describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { textService } from "../../i18n";
import type { ModelInfo } from "../../lib/types";
import { useModelStore } from "../../stores/modelStore";
import { deferred, fake } from "../../test/fakeNative";
import { answerSettings, flush, model, resetStores } from "../../test/screens";
import { ModelOnboarding } from "./ModelOnboarding";
import { chooseOnboardingModel, classifyHardware, recommendOnboardingModel } from "./modelChoice";

const gpu = (mb: number) => ({ total_ram_mb: 16000, gpu: { name: "GPU", dedicated_vram_mb: mb } });
const parakeet = (extra: Partial<ModelInfo> = {}) =>
  model("parakeet-tdt-0.6b-v3", {
    engine_type: "Parakeet",
    supported_languages: ["en", "de"],
    ...extra,
  });
const CATALOGUE = [model("small"), model("turbo"), parakeet()];

describe("model choice", () => {
  it.each([
    [gpu(4096), "high"],
    [gpu(4095), "low"],
    [{ total_ram_mb: 32000, gpu: null }, "low"],
    [null, "low"],
  ] as const)("profile %# is the %s tier", (profile, tier) => {
    expect(classifyHardware(profile)).toBe(tier);
  });

  it.each([
    ["high", "en", CATALOGUE, "turbo"],
    ["low", "en", CATALOGUE, "parakeet-tdt-0.6b-v3"],
    ["low", "de", CATALOGUE, "parakeet-tdt-0.6b-v3"],
    ["low", "ja", CATALOGUE, "small"],
    ["low", "", CATALOGUE, "small"],
    ["low", "en", [model("small"), model("turbo")], "small"],
  ] as const)("%s tier, language %j (case %#)", (tier, lang, models, id) => {
    expect(recommendOnboardingModel(tier, lang, models)).toBe(id);
  });

  it.each([
    ["recommended model obtainable", "high", "en", CATALOGUE, "turbo"],
    [
      "recommended without a source",
      "low",
      "en",
      [model("small"), parakeet({ url: null })],
      "small",
    ],
    [
      "recommended without a source but downloaded",
      "low",
      "en",
      [model("small"), parakeet({ url: null, is_downloaded: true })],
      "parakeet-tdt-0.6b-v3",
    ],
    ["recommended missing: the usual next", "high", "ja", [model("small"), parakeet()], "small"],
    [
      "usual choices missing: one speaking the language",
      "low",
      "de",
      [
        model("fr-only", { supported_languages: ["fr"] }),
        model("de-too", { supported_languages: ["de"] }),
      ],
      "de-too",
    ],
    [
      "cloud and custom models never",
      "low",
      "en",
      [model("gemini-api", { engine_type: "GeminiApi" }), model("mine", { is_custom: true })],
      undefined,
    ],
    ["nothing with a source", "low", "en", [model("small", { url: null })], undefined],
  ] as const)("%s", (_, tier, lang, models, id) => {
    expect(chooseOnboardingModel(tier, lang, models)?.id).toBe(id);
  });
});

const status = () => screen.getByText(/Preparing|Installing|Retrying|Extracting/).textContent;
const fill = () => (screen.getByTestId("onboarding-fill") as HTMLElement).style.width;

async function start(
  models: ModelInfo[],
  { hardware = gpu(0) as unknown, language = "en" as string | null } = {},
) {
  useModelStore.setState({ models, loading: false });
  if (language === null) fake.refuse("get_app_settings", "store unreadable");
  else answerSettings({ selected_language: language });
  if (hardware instanceof Error) fake.refuse("detect_hardware", hardware.message);
  else fake.answer("detect_hardware", hardware);
  fake.answer("get_available_models", models);
  const done = vi.fn();
  render(<ModelOnboarding onModelSelected={done} />);
  await flush();
  return done;
}

beforeEach(async () => {
  resetStores();
  vi.useFakeTimers();
  await textService.changeLanguage("en");
});

describe("model onboarding", () => {
  it("activates a model that is already downloaded without downloading it", async () => {
    fake.answer("set_active_model", null);
    const done = await start([model("small", { is_downloaded: true })], { language: "ja" });
    expect(fake.callsOf("download_model")).toEqual([]);
    expect(fake.callsOf("set_active_model").map((c) => c.args)).toEqual([{ modelId: "small" }]);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("follows the download, then activates the model once the list shows it in place", async () => {
    const download = deferred<null>();
    fake.on("download_model", () => download.promise).answer("set_active_model", null);
    const done = await start(CATALOGUE);
    expect(fake.callsOf("download_model").map((c) => c.args)).toEqual([
      { modelId: "parakeet-tdt-0.6b-v3" },
    ]);
    expect(status()).toBe("Installing 0%");
    expect(screen.getByText("Teaching Velmo to understand you...")).toBeInTheDocument();
    // The store is not following events here: its state is set as the events would set it.
    useModelStore.setState({ extractingModels: { "parakeet-tdt-0.6b-v3": true } });
    await flush();
    expect(status()).toBe("Extracting...");
    expect(fill()).toBe("100%");
    await flush(4000);
    expect(screen.getByText("Loading 1.6 billion neurons...")).toBeInTheDocument();
    useModelStore.setState({
      extractingModels: {},
      downloadProgress: {},
      downloadingModels: {},
      models: [model("small"), model("turbo"), parakeet({ is_downloaded: true })],
    });
    await flush();
    expect(done).not.toHaveBeenCalled(); // the download call has not answered: still downloading
    download.resolve(null);
    await flush();
    expect(fake.callsOf("set_active_model").map((c) => c.args)).toEqual([
      { modelId: "parakeet-tdt-0.6b-v3" },
    ]);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("retries a failing download twice, 2 s apart, then offers Retry for a fresh series", async () => {
    fake.refuse("download_model", "Failed to download model: HTTP 503");
    await start([model("small")], { language: "ja" });
    expect(fake.callsOf("download_model")).toHaveLength(1);
    expect(status()).toBe("Retrying...");
    await flush(1999);
    expect(fake.callsOf("download_model")).toHaveLength(1);
    await flush(1);
    expect(fake.callsOf("download_model")).toHaveLength(2);
    await flush(2000);
    expect(fake.callsOf("download_model")).toHaveLength(3);
    expect(
      screen.getByText(
        "Download failed after multiple attempts. Please check your internet connection.",
      ),
    ).toBeInTheDocument();
    await flush(10000);
    expect(fake.callsOf("download_model")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(fake.callsOf("download_model")).toHaveLength(4);
    await flush(2000);
    await flush(2000);
    expect(fake.callsOf("download_model")).toHaveLength(6);
    expect(screen.getByRole("alert")).toBeInTheDocument();
  });

  it("shows a failed activation after the download, and Retry activates again", async () => {
    let refusals = 1;
    fake.on("set_active_model", () => {
      if (refusals-- > 0) throw "Failed to load model: bad file";
      return null;
    });
    const done = await start([model("small", { is_downloaded: true })], { language: "ja" });
    expect(screen.getByRole("alert")).toHaveTextContent(
      "The model could not be loaded: Failed to load model: bad file",
    );
    expect(done).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(fake.callsOf("set_active_model")).toHaveLength(2);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("offers Retry, which reloads the list, when no model can be downloaded", async () => {
    await start([model("small", { url: null })], { language: "ja" });
    expect(screen.getByRole("alert")).toHaveTextContent("No models available");
    fake.answer("get_available_models", [model("small")]);
    fake.on("download_model", () => new Promise(() => {}));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(fake.callsOf("download_model").map((c) => c.args)).toEqual([{ modelId: "small" }]);
  });

  it.each([
    ["7499 MB", { total_ram_mb: 7499, gpu: null }, true],
    ["7500 MB", { total_ram_mb: 7500, gpu: null }, false],
    ["no profile", new Error("probe failed"), false],
  ])("memory warning with %s", async (_, hardware, warned) => {
    fake.on("download_model", () => new Promise(() => {}));
    await start(CATALOGUE, { hardware });
    expect(screen.queryByText(/limited memory/) !== null).toBe(warned);
  });

  it.each([
    [
      "a failed hardware probe counts as the low tier",
      new Error("no probe"),
      "en",
      "parakeet-tdt-0.6b-v3",
    ],
    ["an unreadable language never picks Parakeet", gpu(0), null, "small"],
    ["4096 MB of video memory gets Turbo", gpu(4096), "en", "turbo"],
  ])("%s", async (_, hardware, language, id) => {
    fake.on("download_model", () => new Promise(() => {}));
    await start(CATALOGUE, { hardware, language });
    expect(fake.callsOf("download_model").map((c) => c.args.modelId)).toEqual([id]);
  });
});
