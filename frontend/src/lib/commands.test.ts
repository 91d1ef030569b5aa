import { describe, expect, it } from "vitest";
import { COMMAND_TABLE } from "./commandTable";
import { commands, methodName } from "./commands";
import { fake } from "../test/fakeNative";

const client = commands as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>;

const PLAIN = [
  "getAvailableTypingTools",
  "getKeyboardImplementation",
  "detectHardware",
  "checkAppleIntelligenceAvailable",
  "checkCustomSounds",
  "isRecording",
  "cancelFileTranscription",
  "isFileTranscriptionActive",
  "getSupportedAudioExtensions",
  "isTranslationModelLoaded",
  "getTranslationLanguage",
  "getSupportedTranslationLanguages",
];
const NO_ANSWER = ["cancelOperation", "playTestSound", "setModelUnloadTimeout"];
const ARG_KEYS = [
  "enabled",
  "volume",
  "theme",
  "language",
  "position",
  "threshold",
  "method",
  "tool",
  "path",
  "handling",
  "key",
  "providerId",
  "baseUrl",
  "apiKey",
  "model",
  "id",
  "name",
  "prompt",
  "modelId",
  "label",
  "words",
  "binding",
  "bindingId",
  "implementation",
  "level",
  "alwaysOn",
  "deviceName",
  "soundType",
  "timeout",
  "limit",
  "period",
  "fileName",
  "filePath",
  "langCode",
];

describe("command table", () => {
  it("has 112 commands whose methods are their camelCase names, with the three kinds", () => {
    expect(COMMAND_TABLE).toHaveLength(112);
    const names = COMMAND_TABLE.map(([c]) => c);
    expect(new Set(names).size).toBe(112);
    for (const [cmd] of COMMAND_TABLE) {
      expect(cmd).toMatch(/^[a-z]+(_[a-z0-9]+)*$/);
      expect(typeof client[methodName(cmd)]).toBe("function");
    }
    expect(Object.keys(commands)).toHaveLength(112);
    const byKind = (k: string) =>
      COMMAND_TABLE.filter((r) => r[2] === k).map(([c]) => methodName(c));
    expect(byKind("plain").sort()).toEqual([...PLAIN].sort());
    expect(byKind("none").sort()).toEqual([...NO_ANSWER].sort());
    expect(byKind("fallible")).toHaveLength(97);
    expect(new Set(COMMAND_TABLE.flatMap((r) => [...r[1]]))).toEqual(new Set(ARG_KEYS));
  });

  it.each([
    ["change_ptt_setting", "changePttSetting"],
    ["get_available_models", "getAvailableModels"],
    ["change_post_process_base_url_setting", "changePostProcessBaseUrlSetting"],
    ["is_laptop", "isLaptop"],
  ])("names %s as %s", (cmd, method) => expect(methodName(cmd)).toBe(method));

  it("sends every command with its argument keys in parameter order", async () => {
    for (const [cmd, argNames] of COMMAND_TABLE) {
      fake.answer(cmd, null);
      const values = argNames.map((n, i) => `${n}#${i}`);
      await client[methodName(cmd)](...values);
      const last = fake.calls[fake.calls.length - 1];
      expect(last.cmd).toBe(cmd);
      expect(Object.keys(last.args)).toEqual([...argNames]);
      expect(Object.values(last.args)).toEqual(values);
    }
  });

  it("keeps the argument order of multi-argument commands", async () => {
    fake.answer("add_post_process_action", null).answer("reprocess_history_entry", null);
    await commands.addPostProcessAction(3, "Polish", "Fix ${output}", "gpt", "openai");
    await commands.reprocessHistoryEntry(7, "small");
    expect(fake.calls.map((c) => c.args)).toEqual([
      { key: 3, name: "Polish", prompt: "Fix ${output}", model: "gpt", providerId: "openai" },
      { id: 7, modelId: "small" },
    ]);
  });
});

describe("command client answers", () => {
  it("wraps answers of fallible methods, with null for an empty answer", async () => {
    fake.answer("get_current_model", "small").on("change_ptt_setting", () => undefined);
    expect(await commands.getCurrentModel()).toEqual({ status: "ok", data: "small" });
    expect(await commands.changePttSetting(true)).toEqual({ status: "ok", data: null });
  });

  it("turns a command's error into an error result without throwing", async () => {
    fake.on("set_active_model", (a) => {
      throw `Model not found: ${a.modelId}`;
    });
    expect(await commands.setActiveModel("nope")).toEqual({
      status: "error",
      error: "Model not found: nope",
    });
  });

  it("leaves out an undefined argument, so the framework's refusal comes back", async () => {
    const refuseMissing = (key: string) => (a: Record<string, unknown>) => {
      if (!(key in a)) throw `missing required key ${key}`;
      return null;
    };
    fake.on("change_ptt_setting", refuseMissing("enabled"));
    fake.on("play_test_sound", refuseMissing("soundType"));
    fake.on("set_model_unload_timeout", refuseMissing("timeout"));
    const anyClient = commands as unknown as Record<string, (v: unknown) => Promise<unknown>>;
    expect(await anyClient.changePttSetting(undefined)).toEqual({
      status: "error",
      error: "missing required key enabled",
    });
    expect(fake.calls[0].args).toEqual({});
    await expect(anyClient.playTestSound(undefined)).rejects.toBe("missing required key soundType");
    await expect(anyClient.setModelUnloadTimeout(undefined)).rejects.toBe(
      "missing required key timeout",
    );
  });

  it("passes null through and sends an empty object without parameters", async () => {
    fake.answer("change_external_script_path_setting", null).answer("get_app_settings", {});
    await commands.changeExternalScriptPathSetting(null);
    await commands.getAppSettings();
    expect(fake.calls.map((c) => c.args)).toEqual([{ path: null }, {}]);
  });

  it("answers plain methods bare and rejects their failures", async () => {
    fake.answer("get_supported_audio_extensions", ["mp3", "wav"]);
    fake.refuse("is_recording", "Command is_recording not found");
    expect(await commands.getSupportedAudioExtensions()).toEqual(["mp3", "wav"]);
    await expect(commands.isRecording()).rejects.toBe("Command is_recording not found");
  });

  it("answers nothing for no-answer methods, not even null", async () => {
    fake.answer("play_test_sound", null).refuse("cancel_operation", "boom");
    await expect(commands.playTestSound("start")).resolves.toBeUndefined();
    await expect(commands.cancelOperation()).rejects.toBe("boom");
  });

  it("throws page exceptions out of every kind of method", async () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const anyClient = commands as unknown as Record<string, (v: unknown) => Promise<unknown>>;
    await expect(anyClient.updateCustomWords(cyclic)).rejects.toBeInstanceOf(TypeError);
    await expect(anyClient.playTestSound(cyclic)).rejects.toBeInstanceOf(TypeError);
    expect(fake.calls).toHaveLength(0);
  });
});
