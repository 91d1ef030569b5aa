/*
 * Runs the start-up sequence through the CoreSteps interface, so the order and the failure texts
 * are fixed here while the work of each step lies with the implementation. The managers collect in
 * one CoreManagers value, which is handed on for registration only once it is complete. A failure
 * before that point returns at once; the steps after it report nothing back, so from registration
 * on the result is success.
 */
#include "lib/core.h"

#include "desktop/log/log.h"
#include "managers/translation/languages.h"

namespace velmo_app_lib {
namespace {

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib");
}

std::string failure(std::string_view message, const std::string& cause) {
  return fmt::format("{}: {}", message, cause);
}

}  // namespace

std::expected<void, std::string> initialize_core(CoreSteps& steps) {
  // 1-6: the managers, in their order.
  const auto settings = steps.read_settings();
  // Filled step by step; on an early return its destruction drops this function's share of the
  // managers built so far.
  CoreManagers m;
  auto audio = steps.build_recording_manager(settings);
  if (!audio)
    return std::unexpected(failure("Failed to initialize recording manager", audio.error()));
  m.audio = std::move(*audio);
  auto models = steps.build_model_manager();
  if (!models)
    return std::unexpected(failure("Failed to initialize model manager", models.error()));
  m.models = std::move(*models);
  // Takes m.models, so the model manager must already have been moved into m; before that the
  // pointer is null.
  auto transcription = steps.build_transcription_manager(m.models);
  if (!transcription) {
    return std::unexpected(
        failure("Failed to initialize transcription manager", transcription.error()));
  }
  m.transcription = std::move(*transcription);
  auto history = steps.build_history_manager();
  if (!history) {
    return std::unexpected(failure("Failed to initialize history manager", history.error()));
  }
  m.history = std::move(*history);
  auto dir = steps.app_data_dir();
  if (!dir) return std::unexpected(failure("Failed to get app data dir", dir.error()));
  m.translation = steps.build_translation_manager(*dir / "translation_models");

  // 7-8: shared state, then the Parakeet upgrade, which starts the first model load.
  steps.register_managers(m);
  steps.run_parakeet_upgrade(m);

  // 9: the translation pre-load follows the interface language.
  if (const auto now = steps.read_settings(); now.translate_to_english) {
    // Works from a second read of the settings, so a change that an earlier step has saved by now
    // counts here.
    steps.start_translation_preload(
        m.translation, managers::translation::normalize_translation_language(now.app_language));
  }

  // 10-13.
  steps.create_tray();
  steps.subscribe_model_state();
  steps.align_autostart(steps.read_settings().autostart_enabled);
  steps.create_overlay();
  return {};
}

void preload_translation_model(managers::translation::TranslationManager& translation,
                               const std::string& code) {
  logger().info("Pre-loading translation model for: {}", code);
  // A failed load ends in the log, since the caller gets no result.
  if (auto r = translation.load_model(code); !r) {
    logger().error("Failed to pre-load translation model: {}", r.error().text());
  }
}

}  // namespace velmo_app_lib
