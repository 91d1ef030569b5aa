import { beforeEach, describe, expect, it, vi } from "vitest";
import { nextDownloadStats, resetModelStoreForTests, useModelStore } from "./modelStore";
import { resetBridgeForTests } from "../lib/bridge";
import { deferred, fake, settle } from "../test/fakeNative";
import { modelInfo } from "../test/settings";
import type { ModelInfo } from "../lib/types";

const store = () => useModelStore.getState();
const MB = 1048576;

const model = modelInfo;

function catalogue(models: ModelInfo[]) {
  fake.answer("get_available_models", models);
  fake.answer("get_current_model", "");
  fake.answer("has_any_models_available", false);
}

beforeEach(() => {
  resetModelStoreForTests();
  resetBridgeForTests();
});

describe("model store start", () => {
  it("listens to every model event before its first loads", async () => {
    catalogue([model("small", { is_downloading: true })]);
    await store().initialize();
    const cmds = fake.commands();
    const firstLoad = cmds.indexOf("get_available_models");
    expect(fake.listened().sort()).toEqual(
      [
        "model-download-progress",
        "model-download-complete",
        "model-extraction-started",
        "model-extraction-completed",
        "model-extraction-failed",
        "model-download-cancelled",
        "model-deleted",
        "model-state-changed",
      ].sort(),
    );
    expect(cmds.lastIndexOf("plugin:event|listen")).toBeLessThan(firstLoad);
    expect(store().downloadingModels).toEqual({ small: true });
    expect(store().isFirstRun).toBe(true);
    expect(store().initialized).toBe(true);
    expect(store().loading).toBe(false);
  });

  it("handles an event that arrives while the first loads run", async () => {
    const list = deferred<ModelInfo[]>();
    catalogue([]);
    fake.on("get_available_models", () => list.promise);
    const init = store().initialize();
    await settle();
    fake.emit("model-extraction-started", "parakeet");
    list.resolve([model("parakeet")]);
    await init;
    expect(store().extractingModels).toEqual({ parakeet: true });
  });

  it("does nothing on a second start", async () => {
    catalogue([]);
    await store().initialize();
    const n = fake.calls.length;
    await store().initialize();
    expect(fake.calls.length).toBe(n);
  });
});

describe("download speed", () => {
  it("samples only after more than half a second and smooths later samples", () => {
    let stats = nextDownloadStats(undefined, 0, 0);
    expect(stats).toEqual({ startTime: 0, lastUpdate: 0, totalDownloaded: 0, speed: 0 });
    // Progress every 100 ms at 2 MB/s.
    const speeds: number[] = [];
    for (let t = 100; t <= 1200; t += 100) {
      stats = nextDownloadStats(stats, (t / 1000) * 2 * MB, t);
      speeds.push(stats.speed);
    }
    expect(speeds.slice(0, 5)).toEqual([0, 0, 0, 0, 0]);
    expect(speeds[5]).toBeCloseTo(2); // first sample: the plain rate (600 ms)
    expect(stats.lastUpdate).toBe(1200);
    expect(stats.speed).toBeCloseTo(2);
    // A faster stretch moves the speed by a fifth of the difference.
    stats = nextDownloadStats(stats, stats.totalDownloaded + 7 * MB, 2200);
    expect(stats.speed).toBeCloseTo(0.8 * 2 + 0.2 * 7);
  });

  it("counts a byte count below the last sample as speed 0", () => {
    const old = { startTime: 0, lastUpdate: 0, totalDownloaded: 50 * MB, speed: 0 };
    expect(nextDownloadStats(old, 10 * MB, 1000).speed).toBe(0);
    expect(nextDownloadStats({ ...old, speed: 4 }, 10 * MB, 1000).speed).toBeCloseTo(3.2);
  });

  it("keeps each progress payload and the statistics per model", async () => {
    catalogue([]);
    await store().initialize();
    fake.emit("model-download-progress", {
      model_id: "x",
      downloaded: 10,
      total: 100,
      percentage: 10,
    });
    expect(store().downloadProgress.x.percentage).toBe(10);
    expect(store().downloadStats.x.speed).toBe(0);
  });
});

describe("downloads and events", () => {
  it("follows a download from start to completion through the events", async () => {
    catalogue([model("parakeet", { is_directory: true })]);
    await store().initialize();
    const answer = deferred();
    fake.on("download_model", () => answer.promise);
    const started = store().downloadModel("parakeet");
    expect(store().downloadingModels).toEqual({ parakeet: true });
    expect(store().downloadProgress.parakeet).toEqual({
      model_id: "parakeet",
      downloaded: 0,
      total: 0,
      percentage: 0,
    });
    fake.emit("model-download-progress", {
      model_id: "parakeet",
      downloaded: 50,
      total: 100,
      percentage: 50,
    });
    fake.emit("model-extraction-started", "parakeet");
    expect(store().isModelExtracting("parakeet")).toBe(true);
    fake.calls = [];
    fake.emit("model-extraction-completed", "parakeet");
    fake.emit("model-download-complete", "parakeet");
    answer.resolve(null);
    expect(await started).toBe(true);
    await settle();
    expect(store().isModelExtracting("parakeet")).toBe(false);
    expect(store().isModelDownloading("parakeet")).toBe(false);
    expect(store().downloadProgress).toEqual({});
    expect(store().downloadStats).toEqual({});
    expect(fake.callsOf("get_available_models").length).toBeGreaterThanOrEqual(2);
  });

  it("removes the mark but leaves the zero progress of a failed download", async () => {
    catalogue([]);
    fake.refuse("download_model", "Failed to download model: HTTP 404");
    expect(await store().downloadModel("small")).toBe(false);
    expect(store().error).toBe("Failed to download model: Failed to download model: HTTP 404");
    expect(store().downloadingModels).toEqual({});
    expect(store().downloadProgress.small.percentage).toBe(0);
    expect(store().downloadErrors).toEqual({ small: "Failed to download model: HTTP 404" });
    fake.on("download_model", () => new Promise(() => {}));
    void store().downloadModel("small");
    expect(store().downloadErrors).toEqual({});
  });

  it.each([
    ["model-download-cancelled", "small", {}],
    ["model-extraction-failed", { model_id: "small", error: "bad archive" }, { error: true }],
  ])("clears the marks on %s", async (event, payload, expectation) => {
    catalogue([]);
    await store().initialize();
    useModelStore.setState({
      downloadingModels: { small: true },
      extractingModels: { small: true },
      downloadProgress: { small: { model_id: "small", downloaded: 1, total: 2, percentage: 50 } },
    });
    fake.emit(event, payload);
    if ("error" in expectation) {
      expect(store().error).toBe("Failed to extract model: bad archive");
      expect(store().extractingModels).toEqual({});
    } else {
      expect(store().downloadingModels).toEqual({});
      expect(store().downloadProgress).toEqual({});
    }
  });

  it("reloads the list and the active model on model state changes", async () => {
    catalogue([]);
    await store().initialize();
    fake.calls = [];
    fake.answer("get_current_model", "small");
    fake.emit("model-state-changed", { event_type: "loading_completed", model_id: "small" });
    await settle();
    expect(fake.commands().sort()).toEqual(["get_available_models", "get_current_model"]);
    expect(store().currentModel).toBe("small");
  });

  it("keeps a page-started download whose list entry is not marked yet", async () => {
    catalogue([model("a"), model("b")]);
    useModelStore.setState({
      downloadingModels: { a: true, b: true },
      downloadProgress: { a: { model_id: "a", downloaded: 0, total: 0, percentage: 0 } },
    });
    await store().loadModels();
    expect(store().downloadingModels).toEqual({ a: true });
  });

  it("reports failures as false with a text", async () => {
    catalogue([]);
    fake.refuse("set_active_model", "Model not downloaded: big");
    fake.refuse("delete_model", "Cannot delete cloud model");
    fake.refuse("cancel_download", "nope");
    expect(await store().selectModel("big")).toBe(false);
    expect(store().error).toBe("Failed to switch to model: Model not downloaded: big");
    expect(await store().deleteModel("gemini-api")).toBe(false);
    expect(store().error).toBe("Failed to delete model: Cannot delete cloud model");
    expect(await store().cancelDownload("x")).toBe(false);
    expect(store().error).toBe("Failed to cancel download: nope");
    fake.answer("set_active_model", null);
    expect(await store().selectModel("small")).toBe(true);
    expect(store()).toMatchObject({ currentModel: "small", hasAnyModels: true, isFirstRun: false });
    vi.restoreAllMocks();
  });
});
