// The one-time move from the Whisper model "small" to Parakeet, carried across launches by the
// marker file "parakeet_upgrade" ("dl:1".."dl:3", "switching", "done"): a candidate's launch
// downloads Parakeet in the background, a later launch that finds it switches and confirms that
// it loads, falling back to "small" when it does not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hardware/hardware.h"
#include "managers/model/model_info.h"
#include "settings/settings.h"

namespace velmo_app_lib {

inline constexpr std::string_view kParakeetModel = "parakeet-tdt-0.6b-v3";
inline constexpr std::string_view kSmallModel = "small";

struct ParakeetUpgradeContext {
  // The marker file; none disables the upgrade (the model load still starts).
  std::optional<std::filesystem::path> marker_path;
  std::function<settings::AppSettings()> settings;
  std::function<void(const std::function<void(settings::AppSettings&)>&)> update_settings;
  std::function<std::optional<managers::model::ModelInfo>(const std::string&)> model_info;
  std::function<hardware::HardwareProfile()> detect_hardware;
  // Starts the background download of Parakeet (not awaited).
  std::function<void()> start_download;
  std::function<void()> initiate_model_load;
  // Starts the confirmation thread (confirm_parakeet_upgrade).
  std::function<void()> start_confirmation;
};

// The number of background downloads a marker records: "dl:" and an unsigned 8-bit decimal
// (an optional "+", digits only, at most 255); 0 for anything else.
std::uint8_t parakeet_download_attempts(std::string_view marker);

// The start-up step: decides, writes the marker, may switch the selected model or start a
// download, then calls initiate_model_load exactly once and, after a switch, starts the
// confirmation.
void run_parakeet_upgrade(const ParakeetUpgradeContext& context);

struct ParakeetConfirmContext {
  std::optional<std::filesystem::path> marker_path;
  std::function<void()> wait_for_background_load;
  std::function<std::optional<std::string>()> current_model_id;
  std::function<void(const std::function<void(settings::AppSettings&)>&)> update_settings;
  // A direct load of "small" (its failure is not reported).
  std::function<void()> load_small;
};

// The confirmation thread's body: after the running load, "done" when Parakeet is loaded;
// otherwise back to "small" (unless the user chose another model meanwhile) and "done".
void confirm_parakeet_upgrade(const ParakeetConfirmContext& context);

}  // namespace velmo_app_lib
