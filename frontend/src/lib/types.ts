// Records that reach the pages through the command client and the events.

export interface ShortcutBinding {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
}

export interface AppSettings {
  bindings: Record<string, ShortcutBinding>;
  push_to_talk: boolean;
  audio_feedback: boolean;
  audio_feedback_volume: number;
  sound_theme: string;
  start_hidden: boolean;
  autostart_enabled: boolean;
  update_checks_enabled: boolean;
  selected_model: string;
  always_on_microphone: boolean;
  selected_microphone: string | null;
  clamshell_microphone: string | null;
  selected_output_device: string | null;
  translate_to_english: boolean;
  selected_language: string;
  overlay_position: string;
  debug_mode: boolean;
  log_level: string;
  custom_words: string[];
  word_correction_threshold: number;
  paste_method: string;
  clipboard_handling: string;
  auto_submit: boolean;
  auto_submit_key: string;
  post_process_enabled: boolean;
  post_process_provider_id: string;
  post_process_selected_prompt_id: string | null;
  text_cleanup_enabled: boolean;
  mute_while_recording: boolean;
  append_trailing_space: boolean;
  app_language: string;
  experimental_enabled: boolean;
  keyboard_implementation: string;
  show_tray_icon: boolean;
  typing_tool: string;
  external_script_path: string | null;
  [key: string]: unknown;
}

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  filename: string;
  url: string | null;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: string;
  accuracy_score: number;
  speed_score: number;
  supports_translation: boolean;
  is_recommended: boolean;
  supported_languages: string[];
  is_custom: boolean;
  expected_sha256: string | null;
}

export interface AudioDevice {
  index: string;
  name: string;
  is_default: boolean;
  /** Microphones: the device's stable name, which `set_selected_microphone` stores. */
  id?: string;
}

export interface CustomSounds {
  start: boolean;
  stop: boolean;
}

export interface HardwareProfile {
  total_ram_mb: number;
  gpu: null | { name: string; dedicated_vram_mb: number };
}

export interface BindingResponse {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
}

export interface DownloadProgress {
  model_id: string;
  downloaded: number;
  total: number;
  percentage: number;
}

export interface ModelStateEvent {
  event_type: "loading_started" | "loading_completed" | "loading_failed" | "unloaded";
  model_id?: string | null;
  model_name?: string | null;
  error?: string | null;
}

export type OverlayState = "recording" | "transcribing" | "processing" | "success";

export interface SelectedAction {
  key: number;
  name: string;
}
