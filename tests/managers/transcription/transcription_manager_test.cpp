/*
 * Drives TranscriptionManager through loading, transcribing and unloading with fake engines, a
 * fake clock and settings the tests can change. A load fills an engine slot, a transcription takes
 * the engine out while it runs and puts it back, and an unload, a deletion or the idle check
 * empties the slot. Gates hold a fake engine inside a load, a run or a release, so that a second
 * thread can be started at exactly that moment. A gate has to be opened before the test collects
 * the result of a call held by it. Outcomes are read from return values, recorded events, the log
 * and the factory's counters.
 */
#include <future>

#include "commands/models.h"
#include "commands/transcription.h"
#include "desktop/core/main_loop.h"
#include "support/log_capture.h"
#include "transcription_test_support.h"

namespace velmo_test {
namespace {

using namespace std::chrono_literals;
using velmo_app_lib::managers::transcription::idle_limit_ms;
using velmo_app_lib::managers::transcription::ModelStateEvent;
using velmo_app_lib::managers::transcription::run_params;
using velmo_app_lib::managers::transcription::to_json;
using Language = sonvek::engines::sense_voice::SenseVoiceLanguage;

// Polls up to 2000 times, 5 ms apart, so it gives up after about ten seconds. The last call of
// cond decides the result, which lets a condition that turns true during the final sleep still
// count.
bool wait_until(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i)
    std::this_thread::sleep_for(5ms);
  return cond();
}

// A missing model name is written as null and not left out, so a reader of the event finds the
// same keys each time.
TEST(ModelStateEventJson, MembersInOrderAndNullsWritten) {
  EXPECT_EQ(to_json(ModelStateEvent{"loading_failed", "a", std::nullopt, "x"}).dump(),
            R"({"event_type":"loading_failed","model_id":"a","model_name":null,"error":"x"})");
}

// ---- loading ----

struct LoadCase {
  // One row of the table: setup changes the fixture before the manager exists, and events is the
  // full list expected, in order. name also becomes the test's name, so it must be unique and hold
  // only characters valid there.
  const char* name;
  std::string id;
  std::function<void(TranscriptionFixture&)> setup;
  std::string error;  // empty: the load succeeds
  std::vector<std::string> events;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class Loading : public TranscriptionFixture, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(Loading, EveryStartIsFollowedByItsOutcome) {
  const auto& c = GetParam();
  // Has to come before make(), so that the manager is built over the changed files, keys and
  // factory.
  if (c.setup) c.setup(*this);
  auto m = make();
  auto r = m->load_model(c.id);
  if (c.error.empty()) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(m->is_model_loaded());
    EXPECT_EQ(m->get_current_model_id(), c.id);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_FALSE(m->is_model_loaded());
    EXPECT_EQ(m->get_current_model_id(), std::nullopt);
  }
  // The whole list is compared, so a missing outcome, a second one or a stray event fails the
  // case.
  EXPECT_EQ(events(), c.events);
}

// Events are written as kind, id, then name and error where present. An unknown id has no name to
// report, so its failure has one part fewer than that of a known model. A key of one space loads
// the cloud model while an empty one does not: only emptiness is tested at load, and the key is
// not tried out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Loading,
    ::testing::Values(
        LoadCase{"Whisper", "a", nullptr, "", {"started:a", "completed:a:Model a"}},
        LoadCase{"SenseVoiceFolder", "sv", nullptr, "", {"started:sv", "completed:sv:Model sv"}},
        LoadCase{"UnknownId",
                 "nope",
                 nullptr,
                 "Model not found: nope",
                 {"started:nope", "failed:nope:Model not found: nope"}},
        LoadCase{"EmptySelection",
                 "",
                 nullptr,
                 "Model not found: ",
                 {"started:", "failed::Model not found: "}},
        LoadCase{"NotDownloaded",
                 "absent",
                 nullptr,
                 "Model not downloaded",
                 {"started:absent", "failed:absent:Model absent:Model not downloaded"}},
        LoadCase{"CloudWithoutKey",
                 "cloud",
                 nullptr,
                 "Gemini API key not configured",
                 {"started:cloud", "failed:cloud:Model cloud:Gemini API key not configured"}},
        LoadCase{"CloudWithEmptyKey",
                 "cloud",
                 [](TranscriptionFixture& f) { f.gemini_key_ = ""; },
                 "Gemini API key not configured",
                 {"started:cloud", "failed:cloud:Model cloud:Gemini API key not configured"}},
        LoadCase{"CloudWithKeyNeedsNoNetwork",
                 "cloud",
                 [](TranscriptionFixture& f) { f.gemini_key_ = " "; },
                 "",
                 {"started:cloud", "completed:cloud:Model cloud"}},
        LoadCase{"LeftoverPartialFile",
                 "b",
                 [](TranscriptionFixture& f) {
                   // The complete file is not touched; the partial file beside it is enough to
                   // make the load refuse the model.
                   std::ofstream(f.dir_.path() / "models" / "ggml-b.bin.partial") << "x";
                 },
                 "Complete model file not found: b",
                 {"started:b", "failed:b:Model b:Complete model file not found: b"}},
        LoadCase{"FolderModelIsAFile",
                 "parakeet",
                 [](TranscriptionFixture& f) {
                   const auto p = f.dir_.path() / "models" / "parakeet-dir";
                   // The folder has to go first, since a file cannot be created under a name that
                   // a directory still holds.
                   fs::remove_all(p);
                   std::ofstream(p) << "not a folder";
                 },
                 "Complete model directory not found: parakeet",
                 {"started:parakeet",
                  "failed:parakeet:Model parakeet:Complete model directory not found: parakeet"}},
        LoadCase{"EngineRefusesTheModel",
                 "a",
                 [](TranscriptionFixture& f) { f.factory_->load_error = "bad magic"; },
                 "Failed to load whisper model a: bad magic",
                 {"started:a", "failed:a:Model a:Failed to load whisper model a: bad magic"}},
        LoadCase{"EngineThrows",
                 "sv",
                 [](TranscriptionFixture& f) { f.factory_->load_throws = true; },
                 "Failed to load SenseVoice model sv: engine crashed while loading",
                 {"started:sv",
                  "failed:sv:Model sv:Failed to load SenseVoice model sv: engine crashed while "
                  "loading"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TranscriptionFixture, AFailedLoadKeepsThePreviousEngineAndId) {
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  // The factory is shared with the manager, so this affects the next load without a new manager.
  factory_->load_error = "bad magic";
  EXPECT_FALSE(m->load_model("b").has_value());
  EXPECT_EQ(m->get_current_model_id(), "a");
  factory_->load_error.clear();
  auto text = m->transcribe(samples());
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // The file name proves which engine ran: the id alone could still say "a" with the wrong engine
  // in the slot.
  EXPECT_EQ(factory_->log->run_models, std::vector<std::string>{"ggml-a.bin"});
  // Loading the same id again builds a second engine and replaces the first.
  clear_events();
  ASSERT_TRUE(m->load_model("a").has_value());
  EXPECT_EQ(events(), (std::vector<std::string>{"started:a", "completed:a:Model a"}));
  // Three calls reached the factory: "a", the refused "b", and "a" again. Failed attempts are
  // counted too.
  EXPECT_EQ(factory_->load_count(), 3);
}

// ---- background loads ----

TEST_F(TranscriptionFixture, TwoQuickInitiatesStartOneLoadOfTheSelection) {
  settings_.selected_model = "a";
  // With the gate shut the first load cannot finish, so the second request is sure to arrive while
  // it is still under way.
  factory_->load_gate = std::make_shared<Gate>();
  auto m = make();
  m->initiate_model_load();
  m->initiate_model_load();
  EXPECT_TRUE(m->is_loading());
  factory_->load_gate->open();
  // The load runs on a thread of its own; reading the counters before it ends would be a race.
  m->wait_for_background_load();
  EXPECT_EQ(factory_->load_count(), 1);
  EXPECT_EQ(m->get_current_model_id(), "a");
  // A model is loaded now: another request changes nothing, even for a new selection.
  change_settings([](AppSettings& s) { s.selected_model = "b"; });
  // The selection says "b" but the slot holds "a". Background requests only fill an empty slot;
  // replacing a loaded model takes a direct load_model.
  m->initiate_model_load();
  EXPECT_FALSE(m->is_loading());
  EXPECT_EQ(factory_->load_count(), 1);
}

TEST_F(TranscriptionFixture, ATranscriptionWaitsForTheRunningLoad) {
  settings_.selected_model = "a";
  factory_->load_gate = std::make_shared<Gate>();
  auto m = make();
  m->initiate_model_load();
  auto t = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  // Still pending after 50 ms with the gate shut: the call waits for the load and does not fail
  // for want of a model.
  EXPECT_EQ(t.wait_for(50ms), std::future_status::timeout);
  // Must come before t.get(), which would otherwise wait for a load that never ends.
  factory_->load_gate->open();
  auto text = t.get();
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "hello world");
}

TEST_F(TranscriptionFixture, WaitersAreWokenWhenTheLoadFailsOrThrows) {
  // A load that throws must wake its waiters just like one that returns an error; otherwise
  // t.get() below would hang.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    settings_.selected_model = "a";
    // A fresh factory for each round, so that the gate opened in the first round does not let the
    // second load slip through.
    factory_ = std::make_shared<FakeEngineFactory>();
    factory_->load_gate = std::make_shared<Gate>();
    factory_->load_throws = throws;
    factory_->load_error = "bad magic";
    auto m = make();
    m->initiate_model_load();
    auto t = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
    factory_->load_gate->open();
    auto text = t.get();
    ASSERT_FALSE(text.has_value());
    // The waiter gets the general message; the reason for the failure travels only in the event
    // checked below.
    EXPECT_EQ(text.error().text(), "Model is not loaded for transcription.");
    EXPECT_FALSE(m->is_loading());
    ASSERT_FALSE(events().empty());
    // Only the beginning is compared, because the reason after it differs between the two rounds.
    EXPECT_TRUE(events().back().starts_with("failed:a:Model a:Failed to load whisper model a: "))
        << events().back();
    // The event list belongs to the fixture and would otherwise carry the first round's failure
    // into the second.
    clear_events();
  }
}

// ---- transcription ----

TEST(RunParams, FollowTheLanguageSetting) {
  struct Row {
    std::string language;
    bool translate;
    std::optional<std::string> whisper_language;
    Language sense_voice;
  };
  // Both Chinese scripts shrink to "zh" for Whisper. A language SenseVoice has no value for, such
  // as "fr", falls back to Auto there but is still passed to Whisper. With translation on, Whisper
  // gets no language at all, even for "en", while SenseVoice keeps English. An empty setting is
  // passed on as an empty string, not as an absent one.
  const std::vector<Row> rows = {
      {"auto", false, std::nullopt, Language::Auto}, {"en", false, "en", Language::English},
      {"zh-Hans", false, "zh", Language::Chinese},   {"zh-Hant", false, "zh", Language::Chinese},
      {"zh", false, "zh", Language::Chinese},        {"ja", false, "ja", Language::Japanese},
      {"ko", false, "ko", Language::Korean},         {"yue", false, "yue", Language::Cantonese},
      {"fr", false, "fr", Language::Auto},           {"", false, "", Language::Auto},
      {"de", true, std::nullopt, Language::Auto},    {"en", true, std::nullopt, Language::English},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.language + (r.translate ? " translate" : ""));
    auto p = run_params(r.language, r.translate);
    EXPECT_EQ(p.whisper.language, r.whisper_language);
    EXPECT_EQ(p.whisper.translate, r.translate);
    EXPECT_EQ(p.sense_voice.language, r.sense_voice);
    EXPECT_TRUE(p.sense_voice.use_itn);
  }
  // The comparisons above use names and would not notice a renumbering of the enum, so one number
  // is pinned as well.
  EXPECT_EQ(static_cast<int>(Language::Cantonese), 5);
}

TEST_F(TranscriptionFixture, TheEngineRunsWithTheSettingsOfTheCall) {
  settings_.selected_language = "zh-Hant";
  auto m = make();
  ASSERT_TRUE(m->load_model("sv").has_value());
  ASSERT_TRUE(m->transcribe(samples()).has_value());
  // Changed between two calls on the same loaded engine: the settings are read for each
  // transcription, so no reload is needed.
  change_settings([](AppSettings& s) {
    s.selected_language = "auto";
    s.translate_to_english = true;
  });
  // Created after the first call, so the text searched below comes from the second one alone.
  LogCapture log;
  ASSERT_TRUE(m->transcribe(samples()).has_value());
  ASSERT_EQ(factory_->log->runs.size(), 2u);
  // Both parameter sets are filled on each run whichever engine is loaded, which is why a
  // SenseVoice model can be used to check the Whisper values too.
  EXPECT_EQ(factory_->log->runs[0].sense_voice.language, Language::Chinese);
  EXPECT_EQ(factory_->log->runs[0].whisper.language, "zh");
  EXPECT_EQ(factory_->log->runs[1].sense_voice.language, Language::Auto);
  EXPECT_TRUE(factory_->log->runs[1].whisper.translate);
  // The suffix follows the setting whatever the engine kind.
  EXPECT_NE(log.text().find("(translated)"), std::string::npos) << log.text();
}

// The log line shows a present language wrapped in Some with quotes, so the text searched for
// needs both.
TEST_F(TranscriptionFixture, WhisperParametersAreLoggedInTheirDebugForm) {
  settings_.selected_language = "en";
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  LogCapture log;
  ASSERT_TRUE(m->transcribe(samples()).has_value());
  EXPECT_NE(log.text().find("Whisper params: language=Some(\"en\"), translate=false"),
            std::string::npos)
      << log.text();
}

// engine_text is what the fake engine returns, result is what the caller should get after the
// filters, and unload_reason names the exit taken.
struct FilterCase {
  std::string engine_text;
  std::vector<std::string> custom_words;
  std::string result;
  std::string unload_reason;
};

// In the last row the filler "uh" is dropped and "kubernetis" is corrected to the custom word. The
// first row and the second both return an empty text, and only the logged reason tells them apart:
// a filtered phrase leaves by an exit of its own, while an empty engine result goes the ordinary
// way.
TEST_F(TranscriptionFixture, TheOutputFiltersRunInOrderAndEachExitChecksTheImmediateUnload) {
  const std::vector<FilterCase> rows = {
      {"Thanks for watching!", {}, "", "hallucination filtered"},
      {"", {}, "", "transcription"},
      {"uh hello, um world", {}, "hello, world", "transcription"},
      {"uh kubernetis is great", {"Kubernetes"}, "Kubernetes is great", "transcription"},
  };
  settings_.model_unload_timeout = ModelUnloadTimeout::Immediately;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.engine_text);
    factory_->text = r.engine_text;
    change_settings([&](AppSettings& s) { s.custom_words = r.custom_words; });
    // Each row unloads its model, so each one builds and loads a manager anew, after the text and
    // the custom words are set.
    auto m = make();
    ASSERT_TRUE(m->load_model("a").has_value());
    LogCapture log;
    auto text = m->transcribe(samples());
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, r.result);
    EXPECT_FALSE(m->is_model_loaded()) << "unloaded right after the transcription";
    EXPECT_NE(log.text().find("Immediately unloading model after " + r.unload_reason),
              std::string::npos)
        << log.text();
    // Searching for an empty string finds it at position 0 in any text, so the row without a
    // transcript has to be skipped.
    if (!r.engine_text.empty()) {
      EXPECT_EQ(log.text().find(r.engine_text), std::string::npos)
          << "the transcript stays out of the log";
    }
  }
}

TEST_F(TranscriptionFixture, EmptySamplesNeedNoModel) {
  auto m = make();
  // No model is loaded and none is selected for loading, yet this succeeds: empty audio is
  // answered before the engine is asked for.
  auto text = m->transcribe({});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "");
  EXPECT_EQ(factory_->load_count(), 0);
  // With a model and the immediate unload, the empty audio still ends with the check.
  change_settings([](AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  // The setting is changed after the manager was made and still takes effect, so the unload check
  // reads it at the time of the call.
  ASSERT_TRUE(m->load_model("a").has_value());
  LogCapture log;
  EXPECT_EQ(m->transcribe({}).value(), "");
  EXPECT_FALSE(m->is_model_loaded());
  EXPECT_NE(log.text().find("Immediately unloading model after empty audio"), std::string::npos);
}

// Nothing was loaded or requested here, so there is no load to wait for and the call returns its
// error at once.
TEST_F(TranscriptionFixture, WithoutAModelTheTranscriptionFails) {
  auto m = make();
  auto text = m->transcribe(samples());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "Model is not loaded for transcription.");
}

TEST_F(TranscriptionFixture, AnEngineErrorLeavesTheEngineLoadedAndUsable) {
  // Set on purpose: a successful run would unload here, which makes the loaded model below
  // evidence about the error exit.
  settings_.model_unload_timeout = ModelUnloadTimeout::Immediately;
  factory_->runs_fail = true;
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  // Drops the events of the load, so the empty list below speaks for the failed run alone.
  clear_events();
  auto text = m->transcribe(samples());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "Whisper transcription failed: engine exploded");
  EXPECT_TRUE(m->is_model_loaded()) << "an error exit runs no unload check";
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(m->transcribe(samples()).has_value());
  // The second call reached the engine as well, so the first failure put it back into its slot.
  EXPECT_EQ(factory_->log->runs.size(), 2u);
}

TEST_F(TranscriptionFixture, TheCloudKindGoesToTheCloudClient) {
  gemini_key_ = "secret";
  settings_.gemini_model = "gemini-x";
  auto m = make();
  ASSERT_TRUE(m->load_model("cloud").has_value());
  // The fake client records key, model and number of samples, so 100 samples appear as
  // "secret|gemini-x|100".
  auto text = m->transcribe(samples(100));
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, "from the cloud");
  EXPECT_EQ(gemini_calls_, std::vector<std::string>{"secret|gemini-x|100"});
  // An emptied key counts as absent; a client error comes back unchanged.
  gemini_key_ = "";
  // The model was loaded with a valid key, and the call still fails: the key is read again for
  // each transcription.
  EXPECT_EQ(m->transcribe(samples()).error().text(), "Gemini API key not configured");
  gemini_key_ = "secret";
  gemini_error_ = "Gemini API error (429 Too Many Requests): slow down";
  EXPECT_EQ(m->transcribe(samples()).error().text(), gemini_error_);
  // Neither the missing key nor the client's error takes the cloud model out of its loaded state.
  EXPECT_TRUE(m->is_model_loaded());
}

// ---- one engine, one load at a time ----

TEST_F(TranscriptionFixture, ASecondTranscriptionWaitsForTheEngineInsteadOfFailing) {
  // Holds a run inside the engine until opened, which keeps the slot empty for as long as the test
  // needs.
  factory_->run_gate = std::make_shared<Gate>();
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  auto first = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  // Makes sure that the first call has the engine before the second starts; otherwise either of
  // them could be the one waiting.
  ASSERT_TRUE(wait_until([&] { return factory_->log->running.load() == 1; }));
  EXPECT_FALSE(m->is_model_loaded()) << "the engine is out of its slot while it runs";
  auto second = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  // The empty slot is not taken for a missing model: the second call waits for the engine to come
  // back.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  factory_->run_gate->open();
  EXPECT_EQ(first.get().value(), "hello world");
  EXPECT_EQ(second.get().value(), "hello world");
  // The highest number of runs at one time. Together with the single load it shows that one engine
  // served both calls in turn.
  EXPECT_EQ(factory_->log->most_running, 1);
  EXPECT_EQ(factory_->load_count(), 1);
}

TEST_F(TranscriptionFixture, ADictationStartDuringATranscriptionLoadsNoSecondCopy) {
  settings_.selected_model = "a";
  factory_->run_gate = std::make_shared<Gate>();
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  auto running = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  ASSERT_TRUE(wait_until([&] { return factory_->log->running.load() == 1; }));
  // The slot is empty at this moment, so a check of the slot alone would start a load and put a
  // second copy of the model in memory.
  m->initiate_model_load();
  EXPECT_FALSE(m->is_loading());
  factory_->run_gate->open();
  EXPECT_TRUE(running.get().has_value());
  EXPECT_EQ(factory_->load_count(), 1);
  EXPECT_TRUE(m->is_model_loaded());
  // The engine went back into its slot with its id, although a load request arrived while it was
  // out.
  EXPECT_EQ(m->get_current_model_id(), "a");
}

TEST_F(TranscriptionFixture, AChangeOfTheSlotDuringATranscriptionWins) {
  factory_->run_gate = std::make_shared<Gate>();
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  auto running = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  ASSERT_TRUE(wait_until([&] { return factory_->log->running.load() == 1; }));
  // A model chosen meanwhile replaces the engine in use once that run ends.
  ASSERT_TRUE(m->load_model("b").has_value());
  factory_->run_gate->open();
  EXPECT_TRUE(running.get().has_value());
  // The finished run must not put "a" back over the newer "b"; id and engine would then disagree.
  EXPECT_EQ(m->get_current_model_id(), "b");
  factory_->run_gate.reset();
  factory_->run_gate = std::make_shared<Gate>();
  // Opened in advance, so the next run passes straight through.
  factory_->run_gate->open();
  ASSERT_TRUE(m->transcribe(samples()).has_value());
  EXPECT_EQ(factory_->log->run_models.back(), "ggml-b.bin")
      << "the current id names the engine in the slot";

  // An unload meanwhile: the engine in use is released when its run ends.
  auto gate = std::make_shared<Gate>();
  factory_->run_gate = gate;
  ASSERT_TRUE(m->load_model("a").has_value());
  running = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  ASSERT_TRUE(wait_until([&] { return factory_->log->running.load() == 1; }));
  // The slot is already empty, but the unload still counts: it must keep the running engine from
  // being put back.
  m->unload_model();
  gate->open();
  EXPECT_TRUE(running.get().has_value());
  EXPECT_FALSE(m->is_model_loaded());
  // The id is cleared too, so the end of the run does not bring back the unloaded model.
  EXPECT_EQ(m->get_current_model_id(), std::nullopt);
}

TEST_F(TranscriptionFixture, LoadsRunOneAtATime) {
  factory_->load_gate = std::make_shared<Gate>();
  auto m = make();
  auto first = std::async(std::launch::async, [&] { return m->load_model("a"); });
  // The factory counts a load on entry, before the gate, so a count of one means that the first
  // load is held inside it.
  ASSERT_TRUE(wait_until([&] { return factory_->load_count() == 1; }));
  auto second = std::async(std::launch::async, [&] { return m->load_model("b"); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  // The second load has not even reached the factory, so two models are never being read at the
  // same time.
  EXPECT_EQ(factory_->load_count(), 1);
  factory_->load_gate->open();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // "b" began only after "a" had finished, so it is the one left in the slot.
  EXPECT_EQ(m->get_current_model_id(), "b");
}

TEST_F(TranscriptionFixture, ALoadRequestDuringAnyLoadStartsNoSecondLoad) {
  // A dictation start or a file transcription while a chosen model loads.
  settings_.selected_model = "a";
  factory_->load_gate = std::make_shared<Gate>();
  auto m = make();
  auto direct = std::async(std::launch::async, [&] { return m->load_model("a"); });
  ASSERT_TRUE(wait_until([&] { return factory_->load_count() == 1; }));
  // A direct load_model sets the same state as a background one, which is how the requests below
  // know to do nothing.
  EXPECT_TRUE(m->is_loading());
  m->initiate_model_load();
  m->initiate_model_load();
  // The slot is empty and a direct load is running, so this call has to wait for that load as it
  // would for a background one.
  auto text = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  EXPECT_EQ(text.wait_for(50ms), std::future_status::timeout) << "it waits for the load";
  factory_->load_gate->open();
  EXPECT_TRUE(direct.get().has_value());
  EXPECT_EQ(text.get().value(), "hello world");
  // Had either request started a load of its own, it would be finished by now and would show in
  // the count.
  m->wait_for_background_load();
  EXPECT_EQ(factory_->load_count(), 1);

  // With an engine loaded, a transcription during a direct load uses it without waiting.
  factory_->load_gate = std::make_shared<Gate>();
  // The new gate holds this load as the old one is already open; "a" stays in the slot until "b"
  // is complete.
  auto replacing = std::async(std::launch::async, [&] { return m->load_model("b"); });
  ASSERT_TRUE(wait_until([&] { return factory_->load_count() == 2; }));
  auto quick = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
  // Ready although the gate is still shut. The limit of five seconds turns a call that wrongly
  // waits into a failed test.
  ASSERT_EQ(quick.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(factory_->log->run_models.back(), "ggml-a.bin");
  factory_->load_gate->open();
  EXPECT_TRUE(replacing.get().has_value());

  // And during a background load: a second request.
  factory_->load_gate = std::make_shared<Gate>();
  // Needed because a background request does nothing while a model is loaded.
  m->unload_model();
  m->initiate_model_load();
  ASSERT_TRUE(wait_until([&] { return factory_->load_count() == 3; }));
  m->initiate_model_load();
  factory_->load_gate->open();
  m->wait_for_background_load();
  // The three are "a", "b" and then "a" again, as the selection never changed; the second request
  // added none.
  EXPECT_EQ(factory_->load_count(), 3);
  EXPECT_EQ(m->get_current_model_id(), "a");
}

TEST_F(TranscriptionFixture, ADeletedModelIsNeverLeftLoadedOrCurrent) {
  auto m = make();
  // Joins the delete command to the real manager and the fixture's settings, so the test covers
  // the steps of the command as well as the manager's part in them.
  velmo_app_lib::commands::models::ModelCommandContext c;
  c.models = models_;
  c.load_model = [m](const std::string& id) -> std::expected<void, std::string> {
    if (auto r = m->load_model(id); !r) return std::unexpected(r.error().text());
    return {};
  };
  c.unload_model = [m] { m->unload_model(); };
  // Told which id is going away, the manager can also refuse a load of it that has not finished
  // yet.
  c.discard_model = [m](const std::string& id) { m->discard_model(id); };
  c.current_model_id = [m] { return m->get_current_model_id(); };
  c.selected_model = [this] {
    std::lock_guard l(mutex_);
    return settings_.selected_model;
  };
  c.set_selected_model = [this](const std::string& id) {
    change_settings([&](AppSettings& s) { s.selected_model = id; });
  };
  // A lambda because ASSERT_TRUE needs a function returning void; it ends only this helper, not
  // the test.
  auto remove = [&](const std::string& id) {
    auto r = velmo_app_lib::commands::models::delete_model(c, id);
    ASSERT_TRUE(r.has_value()) << r.error();
  };
  // Asks both the separate queries and load_status, since the two ways of reading the state must
  // agree.
  auto expect_nothing_loaded = [&] {
    EXPECT_FALSE(m->is_model_loaded());
    EXPECT_EQ(m->get_current_model_id(), std::nullopt);
    EXPECT_FALSE(m->load_status().is_loaded);
    EXPECT_EQ(m->load_status().current_model, std::nullopt);
  };

  {
    SCOPED_TRACE("the selected model, during its background load");
    change_settings([](AppSettings& s) { s.selected_model = "a"; });
    factory_->load_gate = std::make_shared<Gate>();
    m->initiate_model_load();
    // Ensures that the load has got past its own checks for the model's files before they are
    // deleted.
    ASSERT_TRUE(wait_until([&] { return factory_->load_count() == 1; }));
    // Returns with the gate still shut, so the deletion does not wait for the load; the load
    // itself finds out at its end.
    remove("a");
    factory_->load_gate->open();
    m->wait_for_background_load();
    expect_nothing_loaded();
    ASSERT_FALSE(events().empty());
    // The engine was built without trouble, yet the load must end as failed because its model is
    // gone.
    EXPECT_EQ(events().back(), "failed:a:Model a:Model not available: a");
    // The deleted model was the selected one, so the setting is emptied and no later request asks
    // for it.
    EXPECT_EQ(settings_.selected_model, "");
  }
  {
    SCOPED_TRACE("another model, during a direct load of it");
    // Selecting a different model separates the two cases: here the deleted id is being loaded but
    // is not the selection.
    change_settings([](AppSettings& s) { s.selected_model = "sv"; });
    factory_->load_gate = std::make_shared<Gate>();
    auto load = std::async(std::launch::async, [&] { return m->load_model("b"); });
    ASSERT_TRUE(wait_until([&] { return factory_->load_count() == 2; }));
    remove("b");
    factory_->load_gate->open();
    auto r = load.get();
    ASSERT_FALSE(r.has_value());
    // A direct load reports the deletion to its caller through the result, where the background
    // load could only send an event.
    EXPECT_EQ(r.error().text(), "Model not available: b");
    expect_nothing_loaded();
  }
  {
    SCOPED_TRACE("the current model, while a transcription holds its engine");
    // This round needs a finished load, so no gate is left to hold it.
    factory_->load_gate.reset();
    factory_->run_gate = std::make_shared<Gate>();
    ASSERT_TRUE(m->load_model("sv").has_value());
    auto running = std::async(std::launch::async, [&] { return m->transcribe(samples()); });
    ASSERT_TRUE(wait_until([&] { return factory_->log->running.load() == 1; }));
    // Moves the selection away while "sv" stays the current model, so its engine must be dropped
    // for being current, not for being selected.
    change_settings([](AppSettings& s) { s.selected_model = "a"; });
    auto r = velmo_app_lib::commands::models::delete_model(c, "sv");
    ASSERT_TRUE(r.has_value()) << r.error();
    factory_->run_gate->open();
    // The transcription under way may finish with its engine; only the return to the slot is
    // denied.
    EXPECT_TRUE(running.get().has_value());
    expect_nothing_loaded();
  }
}

TEST_F(TranscriptionFixture, TheLoadStatusAnswersWhileAnEngineIsBeingFreed) {
  settings_.selected_model = "a";
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  // The command's JSON is compared as text, with the model id as a plain string while loaded and
  // null afterwards.
  const auto loaded = velmo_app_lib::commands::transcription::get_model_load_status(*m);
  EXPECT_EQ(loaded->dump(), R"({"is_loaded":true,"current_model":"a"})");
  // Stops an engine in the middle of its release, standing in for a model that takes long to free.
  factory_->log->unload_gate = std::make_shared<Gate>();
  // The manual unload empties the slot and answers at once; the release goes on elsewhere.
  EXPECT_TRUE(velmo_app_lib::commands::transcription::unload_model_manually(*m)->is_null());
  EXPECT_EQ(events().back(), "unloaded");
  // Shows that the release really began and is now held, although the unload has already been
  // answered.
  ASSERT_TRUE(wait_until([&] { return factory_->log->unloading.load(); }));
  EXPECT_FALSE(m->is_model_loaded());
  // A release that holds the engine lock (the idle watcher's, say) does not hold up the status.
  ASSERT_TRUE(m->load_model("a").has_value());
  // A plain unload_model frees the engine on the calling thread, so it has to run apart from the
  // test while the gate is shut.
  auto watcher = std::async(std::launch::async, [&] { m->unload_model(); });
  // Releases are counted before the gate, so two means that the second one is held as well.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(factory_->log->mutex);
    return factory_->log->unloads == 2;
  }));
  // Asked on another thread so that a status that waits for the lock shows as a timeout and does
  // not hang the test.
  auto status = std::async(std::launch::async, [&] {
    return velmo_app_lib::commands::transcription::get_model_load_status(*m);
  });
  ASSERT_EQ(status.wait_for(5s), std::future_status::ready) << "the status waited for the lock";
  EXPECT_EQ(status.get()->dump(), R"({"is_loaded":false,"current_model":null})");
  // And a manual unload meanwhile does not wait for it either.
  EXPECT_TRUE(velmo_app_lib::commands::transcription::unload_model_manually(*m)->is_null());
  // Lets all the held releases end; watcher.get() could not return before this.
  factory_->log->unload_gate->open();
  watcher.get();
  auto unloaded_events = [&] {
    const auto all = events();
    return std::count(all.begin(), all.end(), "unloaded");
  };
  // Three unloads were asked for: two manual ones and the one on the watcher's thread. Each sends
  // one event, even the manual unload that found the slot empty, and one may arrive late, hence
  // the wait.
  ASSERT_TRUE(wait_until([&] { return unloaded_events() == 3; }));
  EXPECT_FALSE(m->is_model_loaded());
}

TEST_F(TranscriptionFixture, ACancelOnTheMainThreadDoesNotWaitForTheEngineToBeFreed) {
  settings_.selected_model = "a";
  settings_.model_unload_timeout = ModelUnloadTimeout::Immediately;
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  factory_->log->unload_gate = std::make_shared<Gate>();
  // The tray's cancel or the cancel command: on the main thread, which the release must not hold.
  auto cancel = std::async(std::launch::async, [&] {
    // The role goes to this task's thread, so the test's own thread counts as an ordinary one
    // further down.
    desktop::mark_main_thread();
    m->maybe_unload_immediately("cancellation");
  });
  // Ready while the gate is shut: on the main thread the slot is emptied at once and the engine is
  // freed elsewhere.
  ASSERT_EQ(cancel.wait_for(5s), std::future_status::ready) << "the main thread waited";
  EXPECT_FALSE(m->is_model_loaded());
  EXPECT_EQ(events().back(), "unloaded");
  factory_->log->unload_gate->open();
  // The release runs on its own, so its count has to be waited for; the mutex guards the counter.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(factory_->log->mutex);
    return factory_->log->unloads == 1;
  }));
  // A dictation's own thread frees the engine before it goes on, so a next load never finds two.
  ASSERT_TRUE(m->load_model("a").has_value());
  // Called from a thread not marked as main, so it returns only after the engine has been freed.
  m->maybe_unload_immediately("transcription");
  std::lock_guard l(factory_->log->mutex);
  // Checked without waiting, unlike the first release: a release still to come would leave the
  // count at one.
  EXPECT_EQ(factory_->log->unloads, 2);
}

// ---- unloading and the idle watcher ----

TEST(IdleLimits, EachTimeoutInMilliseconds) {
  using T = ModelUnloadTimeout;
  // Never and Immediately both give no limit, so the idle check has nothing to compare against;
  // Immediately acts at the end of a transcription instead.
  EXPECT_EQ(idle_limit_ms(T::Never), std::nullopt);
  EXPECT_EQ(idle_limit_ms(T::Immediately), std::nullopt);
  // Two minutes are 2 * 60 * 1000 = 120000 ms.
  EXPECT_EQ(idle_limit_ms(T::Min2), 120000u);
  EXPECT_EQ(idle_limit_ms(T::Min5), 300000u);
  EXPECT_EQ(idle_limit_ms(T::Min10), 600000u);
  EXPECT_EQ(idle_limit_ms(T::Min15), 900000u);
  EXPECT_EQ(idle_limit_ms(T::Hour1), 3600000u);
  EXPECT_EQ(idle_limit_ms(T::Sec5), 5000u);
}

// The limit itself still keeps the model: with Sec5, 5000 ms of idle time leave it loaded and 5001
// ms unload it. The two timeouts without a limit keep it even after ten hours.
TEST_F(TranscriptionFixture, TheWatcherUnloadsOnlyAfterMoreThanTheLimit) {
  struct Row {
    ModelUnloadTimeout timeout;
    std::uint64_t idle;
    bool unloads;
  };
  using T = ModelUnloadTimeout;
  const std::vector<Row> rows = {
      {T::Sec5, 5000, false},
      {T::Sec5, 5001, true},
      {T::Min2, 120000, false},
      {T::Min2, 120001, true},
      {T::Hour1, 3600001, true},
      {T::Never, 36000000, false},
      {T::Immediately, 36000000, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(static_cast<int>(r.timeout)) + " after " + std::to_string(r.idle));
    change_settings([&](AppSettings& s) { s.model_unload_timeout = r.timeout; });
    // A new manager for each row starts its idle time at the present value of the fake clock, so
    // earlier rows do not add to it.
    auto m = make();
    // Loading does not count as activity: the idle time runs from the start.
    ASSERT_TRUE(m->load_model("a").has_value());
    clock_ += r.idle;
    clear_events();
    // Runs a single check on the test's thread, so the result does not depend on the timing of a
    // watcher.
    m->check_idle();
    EXPECT_EQ(m->is_model_loaded(), !r.unloads);
    // An idle unload is seen as two events, where a direct unload_model sends one.
    const std::vector<std::string> unloaded_twice = {"unloaded", "unloaded"};
    EXPECT_EQ(events(), r.unloads ? unloaded_twice : std::vector<std::string>());
  }
}

TEST_F(TranscriptionFixture, ATranscriptionRequestRefreshesTheActivityAndTheClockMayGoBack) {
  settings_.model_unload_timeout = ModelUnloadTimeout::Sec5;
  auto m = make();
  ASSERT_TRUE(m->load_model("a").has_value());
  // Two steps of 4000 ms make 8000, beyond the limit of 5000. The model survives the first check
  // only because the transcription between them set the idle time back to zero.
  clock_ += 4000;
  ASSERT_TRUE(m->transcribe(samples()).has_value());
  clock_ += 4000;
  m->check_idle();
  EXPECT_TRUE(m->is_model_loaded());
  clock_ -= 3'600'000;  // the system clock set back an hour
  // The last activity now lies in the future. The idle time is held at 0, as an unsigned
  // difference would wrap to a huge number and unload the model.
  EXPECT_EQ(m->idle_ms(), 0u);
  m->check_idle();
  EXPECT_TRUE(m->is_model_loaded());
  // Undoes the hour and adds 1001 ms to the earlier 4000, which makes 5001 and passes the limit by
  // one.
  clock_ += 3'600'000 + 1001;
  m->check_idle();
  EXPECT_FALSE(m->is_model_loaded());
}

// The event is sent whatever the slot held, so a listener hears of each request.
TEST_F(TranscriptionFixture, AManualUnloadSendsOneEventEvenWhenNothingIsLoaded) {
  auto m = make();
  m->unload_model();
  EXPECT_EQ(events(), std::vector<std::string>{"unloaded"});
}

TEST_F(TranscriptionFixture, TheWatcherThreadChecksByItselfAndStopsWithTheManager) {
  settings_.model_unload_timeout = ModelUnloadTimeout::Sec5;
  // Starts the real watcher thread with a check every 10 ms, so the test need not wait for the
  // ordinary period.
  auto m = make(true, 10ms);
  ASSERT_TRUE(m->load_model("a").has_value());
  EXPECT_TRUE(m->is_model_loaded());
  // 6000 ms pass the limit of 5000 at once; only the fake clock moves, and the watcher does the
  // rest unasked.
  clock_ += 6000;
  EXPECT_TRUE(wait_until([&] { return !m->is_model_loaded(); }));
  std::weak_ptr<TranscriptionManager> weak = m;
  // Drops the last handle. Had the watcher kept a shared one, the manager would stay alive and its
  // thread would go on.
  m.reset();
  EXPECT_TRUE(weak.expired()) << "the watcher holds no handle of its own";
  // A watcher with its ordinary period also ends at once with its manager.
  auto slow = make(true);
  // Ending the manager has to wake the sleeping watcher; otherwise this line would take as long as
  // one full period.
  slow.reset();
}

}  // namespace
}  // namespace velmo_test
