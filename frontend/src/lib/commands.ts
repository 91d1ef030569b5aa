import { invoke, type Json } from "./bridge";
import { COMMAND_TABLE, type CommandKind, type CommandRow } from "./commandTable";
import type {
  AppSettings,
  AudioDevice,
  BindingResponse,
  CustomSounds,
  HardwareProfile,
  ModelInfo,
} from "./types";

export type CommandResult<T> = { status: "ok"; data: T } | { status: "error"; error: string };

/** Value types of the argument keys. */
interface ArgTypes {
  enabled: boolean;
  volume: number;
  theme: string;
  language: string;
  position: string;
  threshold: number;
  method: string;
  tool: string;
  path: string | null;
  handling: string;
  key: string | number;
  providerId: string;
  baseUrl: string;
  apiKey: string;
  model: string;
  id: string | number;
  name: string;
  prompt: string;
  modelId: string;
  label: string;
  words: string[];
  binding: string;
  bindingId: string;
  implementation: string;
  level: string | number;
  alwaysOn: boolean;
  deviceName: string;
  soundType: string;
  timeout: string;
  limit: number;
  period: string;
  fileName: string;
  filePath: string;
  langCode: string;
}

/** Answers the pages rely on; every other command's answer is left as unknown. */
interface CommandAnswers {
  get_app_settings: AppSettings;
  get_default_settings: AppSettings;
  get_available_models: ModelInfo[];
  get_model_info: ModelInfo | null;
  get_current_model: string;
  get_transcription_model_status: string | null;
  has_any_models_available: boolean;
  has_any_models_or_downloads: boolean;
  is_model_loading: boolean;
  is_laptop: boolean;
  get_available_microphones: AudioDevice[];
  get_available_output_devices: AudioDevice[];
  change_binding: BindingResponse;
  reset_binding: BindingResponse;
  fetch_post_process_models: string[];
  transcribe_file: string;
  detect_hardware: HardwareProfile;
  check_custom_sounds: CustomSounds;
  get_available_typing_tools: string[];
  get_keyboard_implementation: string;
  check_apple_intelligence_available: boolean;
  is_recording: boolean;
  get_supported_audio_extensions: string[];
  cancel_file_transcription: boolean;
  is_file_transcription_active: boolean;
  is_translation_model_loaded: boolean;
  get_translation_language: string | null;
  get_supported_translation_languages: [string, string][];
  get_app_dir_path: string;
  get_log_dir_path: string;
}

type Camel<S extends string> = S extends `${infer H}_${infer T}`
  ? `${H}${Capitalize<Camel<T>>}`
  : S;
type ArgsOf<A extends readonly string[]> = {
  -readonly [I in keyof A]: A[I] extends keyof ArgTypes ? ArgTypes[A[I]] : Json;
};
type Answer<N> = N extends keyof CommandAnswers ? CommandAnswers[N] : unknown;
type Method<R extends CommandRow> = (
  ...args: ArgsOf<R[1]>
) => R[2] extends "fallible"
  ? Promise<CommandResult<Answer<R[0]>>>
  : R[2] extends "plain"
    ? Promise<Answer<R[0]>>
    : Promise<void>;

export type CommandClient = { [R in CommandRow as Camel<R[0]>]: Method<R> };

/** `change_ptt_setting` -> `changePttSetting`. */
export function methodName(command: string): string {
  return command.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
}

function makeMethod(command: string, argNames: readonly string[], kind: CommandKind) {
  return async (...params: unknown[]): Promise<unknown> => {
    const call =
      argNames.length === 0
        ? invoke(command)
        : invoke(command, Object.fromEntries(argNames.map((n, i) => [n, params[i]])));
    if (kind === "plain") return call;
    if (kind === "none") {
      await call;
      return undefined;
    }
    try {
      const data = await call;
      return { status: "ok", data: data === undefined ? null : data };
    } catch (e) {
      // Exceptions of the page itself are not command errors.
      if (e instanceof Error) throw e;
      return { status: "error", error: e };
    }
  };
}

export function createCommandClient(): CommandClient {
  const client: Record<string, unknown> = {};
  for (const [command, argNames, kind] of COMMAND_TABLE) {
    client[methodName(command)] = makeMethod(command, argNames, kind);
  }
  return Object.freeze(client) as CommandClient;
}

export const commands: CommandClient = createCommandClient();
