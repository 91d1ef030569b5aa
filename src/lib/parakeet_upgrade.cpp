/*
 * Carries a model switch across launches as a small state machine whose memory is the marker file
 * and the selected model. run_parakeet_upgrade reads the marker, decides, and hands over to the
 * model load whatever it decided; confirm_parakeet_upgrade waits for that load and settles the
 * marker at "done". The marker is set to "switching" before the setting changes, so a launch that
 * ends before confirmation is recognised by the next one, which puts "small" back.
 */
#include "lib/parakeet_upgrade.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "desktop/files/atomic_file.h"
#include "desktop/log/log.h"

namespace velmo_app_lib {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib"};

// Takes the sequence length from the lead byte's high bits, then requires each following byte to
// start with the bits 10. For the bytes C3 A9, C3 >> 5 is 6, so n is 2, and A9 >> 6 is 2, so the
// pair passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text stops here, before the loop below could read past
    // it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// The marker's whole content; a file that cannot be read or is not UTF-8 counts as empty.
std::string read_marker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string content((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !valid_utf8(content)) return {};
  return content;
}

bool write_marker(const std::filesystem::path& path, std::string_view content) {
  return desktop::files::write_file_atomically(path, content).has_value();
}

}  // namespace

std::uint8_t parakeet_download_attempts(std::string_view marker) {
  if (marker.size() < 3 || !marker.starts_with("dl:")) return 0;
  std::string_view digits = marker.substr(3);
  // from_chars takes no leading plus, so one is removed first; a second one fails the digit test
  // below.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing into a wider type lets 256 be seen as out of range rather than wrap: "dl:255" gives
  // 255, "dl:256" gives 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return 0;
  return static_cast<std::uint8_t>(value);
}

void run_parakeet_upgrade(const ParakeetUpgradeContext& c) {
  bool switched = false;
  // The decision sits in a lambda so that its early returns skip only the decision, and the model
  // load below still starts.
  [&] {
    if (!c.marker_path) return;
    const auto& marker = *c.marker_path;
    const std::string content = read_marker(marker);
    if (content == "done") return;
    if (content == "switching") {
      logger().warn("Parakeet upgrade: previous launch never confirmed, back to small");
      c.update_settings([](settings::AppSettings& s) {
        if (s.selected_model == kParakeetModel) s.selected_model = kSmallModel;
      });
      (void)write_marker(marker, "done");
      return;
    }
    auto entry = c.model_info(std::string(kParakeetModel));
    if (!entry) return;
    const auto s = c.settings();
    if (s.selected_model != kSmallModel) {
      // The user left "small" after the upgrade had begun, which ends it for good. With an empty
      // marker nothing is written, so a later launch with "small" selected is still a candidate.
      if (!content.empty()) (void)write_marker(marker, "done");
      return;
    }
    const auto& languages = entry->supported_languages;
    if (std::find(languages.begin(), languages.end(), s.selected_language) == languages.end()) {
      return;
    }
    const auto hardware = c.detect_hardware();
    if (hardware.gpu && hardware.gpu->dedicated_vram_mb >= 4096) return;
    if (entry->is_downloaded) {
      // A model the user picked since the settings were read stays selected, and the marker
      // says "switching" only when the switch is made.
      c.update_settings([&](settings::AppSettings& s) {
        if (s.selected_model != kSmallModel) return;
        // When the marker cannot be written the setting stays as it was, since a failed load could
        // not be undone on the next launch.
        if (!write_marker(marker, "switching")) return;
        s.selected_model = std::string(kParakeetModel);
        switched = true;
      });
      if (switched) logger().info("Parakeet upgrade: switching from small");
      return;
    }
    const unsigned attempts = parakeet_download_attempts(content);
    // Reading "dl:2" writes "dl:3" and starts the third download; reading "dl:3" stops here. The
    // downloaded check comes earlier, so a third download that finished still leads to the switch.
    if (attempts >= 3) return;
    (void)write_marker(marker, "dl:" + std::to_string(attempts + 1));
    c.start_download();
  }();
  // Comes after the decision, so that the load finds the model selected above.
  c.initiate_model_load();
  if (switched) c.start_confirmation();
}

void confirm_parakeet_upgrade(const ParakeetConfirmContext& c) {
  c.wait_for_background_load();
  if (!c.marker_path) return;
  if (c.current_model_id() == kParakeetModel) {
    logger().info("Parakeet upgrade: confirmed");
  } else {
    logger().warn("Parakeet upgrade: load failed, back to small");
    bool chosen_meanwhile = false;
    c.update_settings([&](settings::AppSettings& s) {
      // A model the user picked while Parakeet was loading stays.
      if (s.selected_model == kParakeetModel) {
        s.selected_model = kSmallModel;
      } else {
        chosen_meanwhile = true;
      }
    });
    // With another model chosen meanwhile, loading "small" here would work against that choice.
    if (!chosen_meanwhile) c.load_small();
  }
  (void)write_marker(*c.marker_path, "done");
}

}  // namespace velmo_app_lib
