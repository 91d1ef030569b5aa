import type { AppSettings, ModelInfo } from "../lib/types";
import fixtures from "./fixtures.json";

/** A complete settings record with the program's defaults. */
export function sampleSettings(overrides: Partial<AppSettings> = {}): AppSettings {
  return { ...(structuredClone(fixtures.settings) as AppSettings), ...overrides };
}

/** A catalogue entry: a Whisper model of 100 MB for English, not downloaded, no source. */
export function modelInfo(id: string, extra: Partial<ModelInfo> = {}): ModelInfo {
  return {
    ...(structuredClone(fixtures.model) as ModelInfo),
    id,
    name: id,
    filename: `${id}.bin`,
    ...extra,
  };
}
