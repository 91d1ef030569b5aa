/*
 * Checks a model upgrade that can span several launches and keeps its progress in a small marker
 * file. The code under test receives its settings, catalogue, hardware probe and actions as
 * callbacks, so the tests count calls and edit a local AppSettings. A launch can ask for a
 * download and record dl:N, switch the model and record switching, or leave both as they are. The
 * confirmation step then replaces switching with done, and goes back to small if the new model did
 * not load and is still the selected one.
 */
#include "lib/parakeet_upgrade.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace velmo_app_lib {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives nullopt, while an empty file gives an empty string. The
// expectations rely on this to tell "no marker" from "marker without content".
std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Row {
  std::optional<std::string> marker;  // none: no file
  std::string model;
  std::string language;
  // Nullopt stands for a machine without a detected card. Zero is a different input: a card that
  // reports 0 MiB, which the table expects to be treated like a small one.
  std::optional<std::uint64_t> gpu_mb;
  bool downloaded;
  // Expected afterwards:
  std::optional<std::string> marker_after;
  std::string model_after;
  bool download;
  bool confirmation;
};

class ParakeetUpgrade : public ::testing::TestWithParam<Row> {};

// Plays one launch per table row: the row sets up marker, settings and hardware, then the counters
// and the marker's content are compared with the expected half of the row.
TEST_P(ParakeetUpgrade, DecidesOncePerLaunch) {
  const Row& r = GetParam();
  velmo_test::TempDir dir("velmo-parakeet");
  const fs::path marker = dir.path() / "parakeet_upgrade";
  // An empty marker string still creates a file, so the rows with kNone and "" are separate inputs
  // even though both lead to dl:1.
  if (r.marker) std::ofstream(marker, std::ios::binary) << *r.marker;
  settings::AppSettings s;
  s.selected_model = r.model;
  s.selected_language = r.language;
  int loads = 0, downloads = 0, confirmations = 0, probes = 0;

  ParakeetUpgradeContext c;
  c.marker_path = marker;
  c.settings = [&] { return s; };
  // The change is applied to the same object that the settings callback copies from, so later
  // callbacks and the checks at the end see it.
  c.update_settings = [&](const std::function<void(settings::AppSettings&)>& f) { f(s); };
  c.model_info = [&](const std::string& id) -> std::optional<managers::model::ModelInfo> {
    EXPECT_EQ(id, "parakeet-tdt-0.6b-v3");
    managers::model::ModelInfo m;
    m.id = id;
    // The list decides the language rows: "de" and "en" are in it, "ja" is not, and "DE" fails
    // because the comparison is case-sensitive.
    m.supported_languages = {"en", "de", "fr"};
    m.is_downloaded = r.downloaded;
    return m;
  };
  c.detect_hardware = [&] {
    ++probes;
    hardware::HardwareProfile p{16000, std::nullopt};
    if (r.gpu_mb) p.gpu = hardware::GpuInfo{"Card", *r.gpu_mb};
    return p;
  };
  c.start_download = [&] { ++downloads; };
  c.initiate_model_load = [&] {
    ++loads;
    // Checked inside the callback because the order matters: the settings must already hold the
    // final model when loading begins. A check after the run would also pass if the load had
    // started with the old model.
    EXPECT_EQ(s.selected_model, r.model_after) << "the load starts with the decided model";
  };
  c.start_confirmation = [&] {
    ++confirmations;
    // The confirmation waits for a background load to end, so it would have nothing to wait for if
    // it started first.
    EXPECT_EQ(loads, 1) << "the confirmation starts after the load";
  };
  run_parakeet_upgrade(c);

  EXPECT_EQ(read(marker), r.marker_after);
  EXPECT_EQ(s.selected_model, r.model_after);
  EXPECT_EQ(downloads, r.download ? 1 : 0);
  EXPECT_EQ(confirmations, r.confirmation ? 1 : 0);
  EXPECT_EQ(loads, 1);
  // Rows may settle without looking at the hardware, so zero probes are fine; a second probe in
  // the same launch is not.
  EXPECT_LE(probes, 1);
}

// Nullopt converts to an optional of any type, so one constant serves both the marker and the
// graphics memory columns.
const auto kNone = std::nullopt;
// The columns follow the fields of Row: five inputs, then four expectations. For example, dl:2
// without the model asks for a download and leaves dl:3; the next launch reads dl:3, asks for
// nothing and leaves the count alone. A launch that finds switching knows the confirmation did not
// finish, so it writes done and puts small back, but only if Parakeet is still selected.
INSTANTIATE_TEST_SUITE_P(
    Table, ParakeetUpgrade,
    ::testing::Values(
        // A candidate without Parakeet downloads it, three launches at most.
        Row{kNone, "small", "de", kNone, false, "dl:1", "small", true, false},
        Row{"", "small", "de", kNone, false, "dl:1", "small", true, false},
        Row{"dl:1", "small", "de", kNone, false, "dl:2", "small", true, false},
        Row{"dl:2", "small", "de", kNone, false, "dl:3", "small", true, false},
        Row{"dl:3", "small", "de", kNone, false, "dl:3", "small", false, false},
        Row{"dl:255", "small", "de", kNone, false, "dl:255", "small", false, false},
        // Counts that do not read as an 8-bit number count as none.
        Row{"dl:300", "small", "de", kNone, false, "dl:1", "small", true, false},
        Row{"dl:x", "small", "de", kNone, false, "dl:1", "small", true, false},
        Row{"dl:", "small", "de", kNone, false, "dl:1", "small", true, false},
        Row{"dl:+2", "small", "de", kNone, false, "dl:3", "small", true, false},
        Row{"dl:-1", "small", "de", kNone, false, "dl:1", "small", true, false},
        Row{"garbage", "small", "de", kNone, false, "dl:1", "small", true, false},
        // With Parakeet present the launch switches, whatever the count.
        Row{kNone, "small", "de", kNone, true, "switching", "parakeet-tdt-0.6b-v3", false, true},
        Row{"dl:3", "small", "en", kNone, true, "switching", "parakeet-tdt-0.6b-v3", false, true},
        // A large graphics card rules it out; 4095 MiB does not.
        Row{kNone, "small", "de", 4096, false, kNone, "small", false, false},
        Row{kNone, "small", "de", 4095, false, "dl:1", "small", true, false},
        Row{kNone, "small", "de", 4095, true, "switching", "parakeet-tdt-0.6b-v3", false, true},
        Row{kNone, "small", "de", 0, true, "switching", "parakeet-tdt-0.6b-v3", false, true},
        // A language Parakeet lacks: nothing written, asked again next launch.
        Row{kNone, "small", "ja", kNone, true, kNone, "small", false, false},
        Row{"dl:1", "small", "DE", kNone, false, "dl:1", "small", false, false},
        // Another model: settled only once something was recorded.
        Row{kNone, "turbo", "de", kNone, true, kNone, "turbo", false, false},
        Row{"dl:2", "turbo", "de", kNone, false, "done", "turbo", false, false},
        // Settled.
        Row{"done", "small", "de", kNone, true, "done", "small", false, false},
        // The previous launch ended before confirming.
        Row{"switching", "parakeet-tdt-0.6b-v3", "de", kNone, true, "done", "small", false, false},
        Row{"switching", "turbo", "de", kNone, true, "done", "turbo", false, false}));

// The first pass leaves marker_path at its default, the second sets it; in both the catalogue does
// not know the model. Neither may download, switch or create the marker file, yet the normal model
// load must still happen.
TEST(ParakeetUpgradeSteps, WithoutMarkerOrCatalogueEntryOnlyTheLoadStarts) {
  for (bool has_marker : {false, true}) {
    velmo_test::TempDir dir("velmo-parakeet");
    settings::AppSettings s;
    s.selected_model = "small";
    s.selected_language = "de";
    int loads = 0;
    ParakeetUpgradeContext c;
    if (has_marker) c.marker_path = dir.path() / "parakeet_upgrade";
    c.settings = [&] { return s; };
    c.update_settings = [&](const std::function<void(settings::AppSettings&)>& f) { f(s); };
    c.model_info = [](const std::string&) { return std::optional<managers::model::ModelInfo>(); };
    c.detect_hardware = [] { return hardware::HardwareProfile{}; };
    // Reaching this callback fails the test by itself, so no counter is needed.
    c.start_download = [] { ADD_FAILURE(); };
    c.initiate_model_load = [&] { ++loads; };
    c.start_confirmation = [] { ADD_FAILURE(); };
    run_parakeet_upgrade(c);
    EXPECT_EQ(loads, 1);
    EXPECT_FALSE(fs::exists(dir.path() / "parakeet_upgrade"));
  }
}

// Covers the three outcomes of the confirmation: the model loaded, it failed and is still
// selected, or it failed after the user moved on. The marker ends as done in all three, so the
// upgrade is not tried again.
TEST(ParakeetUpgradeSteps, TheConfirmationKeepsParakeetOrFallsBackWithoutOverwritingAChoice) {
  struct Case {
    std::optional<std::string> loaded;
    std::string selected_meanwhile;
    std::string selected_after;
    bool loads_small;
  };
  const Case cases[] = {
      {"parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3", false},
      {std::nullopt, "parakeet-tdt-0.6b-v3", "small", true},
      // The user picked another model while Parakeet failed to load: the choice stays.
      {std::nullopt, "turbo", "turbo", false},
  };
  for (const auto& k : cases) {
    velmo_test::TempDir dir("velmo-parakeet");
    const fs::path marker = dir.path() / "parakeet_upgrade";
    std::ofstream(marker) << "switching";
    settings::AppSettings s;
    s.selected_model = k.selected_meanwhile;
    bool waited = false;
    int small_loads = 0;
    ParakeetConfirmContext c;
    c.marker_path = marker;
    c.wait_for_background_load = [&] { waited = true; };
    c.current_model_id = [&] {
      // The loaded model is only meaningful once the background load has ended, so asking for it
      // before the wait is an error.
      EXPECT_TRUE(waited);
      return k.loaded;
    };
    c.update_settings = [&](const std::function<void(settings::AppSettings&)>& f) { f(s); };
    c.load_small = [&] { ++small_loads; };
    confirm_parakeet_upgrade(c);
    EXPECT_EQ(s.selected_model, k.selected_after);
    // Small is loaded only when the settings were really changed back to it; loading it after the
    // user chose turbo would override that choice.
    EXPECT_EQ(small_loads, k.loads_small ? 1 : 0);
    EXPECT_EQ(read(marker), "done");
  }
}

// The decision is made on a copy of the settings, so the model can change before the update runs.
// The switch must therefore look at the selected model again inside update_settings, and write its
// marker only if it is still small.
TEST(ParakeetUpgradeSteps, AModelChosenBeforeTheSwitchLeavesTheMarkerAsItWas) {
  struct Case {
    std::optional<std::string> marker;
    bool marker_writable;
    std::string chosen_meanwhile;
    std::optional<std::string> marker_after;
    std::string model_after;
  };
  const Case cases[] = {
      {std::nullopt, true, "turbo", std::nullopt, "turbo"},
      {"dl:2", true, "turbo", "dl:2", "turbo"},
      {"dl:1", true, "small", "switching", "parakeet-tdt-0.6b-v3"},
      // A marker that cannot be written (its folder is gone): no switch.
      {std::nullopt, false, "small", std::nullopt, "small"},
  };
  for (const auto& k : cases) {
    velmo_test::TempDir dir("velmo-parakeet");
    const fs::path folder = dir.path() / "data";
    // Without this folder the marker has no parent directory, so opening it for writing fails. The
    // settings must then stay unchanged, since a switch without a record could not be undone on
    // the next launch.
    if (k.marker_writable) fs::create_directory(folder);
    const fs::path marker = folder / "parakeet_upgrade";
    if (k.marker) std::ofstream(marker, std::ios::binary) << *k.marker;
    settings::AppSettings s;
    s.selected_model = "small";
    s.selected_language = "de";
    bool switched = false;
    ParakeetUpgradeContext c;
    c.marker_path = marker;
    c.settings = [&] { return s; };
    // The user's choice lands between the decision and the write.
    c.update_settings = [&](const std::function<void(settings::AppSettings&)>& f) {
      // Changing the model just before f runs reproduces the race without threads. In the third
      // case the value is small again, so nothing really changed and the switch goes ahead.
      s.selected_model = k.chosen_meanwhile;
      f(s);
    };
    c.model_info = [](const std::string& id) {
      managers::model::ModelInfo m;
      m.id = id;
      m.supported_languages = {"de"};
      m.is_downloaded = true;
      return std::optional(m);
    };
    c.detect_hardware = [] { return hardware::HardwareProfile{}; };
    c.start_download = [] { ADD_FAILURE(); };
    c.initiate_model_load = [] {};
    c.start_confirmation = [&] { switched = true; };
    run_parakeet_upgrade(c);
    EXPECT_EQ(read(marker), k.marker_after) << k.chosen_meanwhile;
    EXPECT_EQ(s.selected_model, k.model_after);
    // The table holds three possible final models, so ruling out small and turbo leaves Parakeet,
    // the one result that needs a confirmation.
    EXPECT_EQ(switched, k.model_after != "small" && k.model_after != "turbo");
  }
}

}  // namespace
}  // namespace velmo_app_lib
