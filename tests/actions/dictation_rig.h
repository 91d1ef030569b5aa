// Fakes of everything a dictation works with, writing what they are asked into one journal.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "actions/actions.h"
#include "actions/dictation.h"
#include "actions/pipeline.h"
#include "transcription_coordinator/transcription_coordinator.h"

namespace velmo_test {

using namespace velmo_app_lib;
using transcription_coordinator::CoordinatorCommand;

// Replaces the recorder, engine, sounds, shortcuts, tray, translator and language model with
// fakes, and joins them in a DictationRig that builds the services the actions and the pipeline
// run on. Most fakes append a line to this shared journal, so the order of calls across them can
// be compared as one list; the translator and the language model do not write to it. Threads run
// inline, while tasks and pastes are held until a test releases them. Adding and taking events
// lock the mutex, and taking also empties the list.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class FakeRecorder final : public actions::Recorder {
 public:
  explicit FakeRecorder(Journal& j) : j_(j) {}
  // The hook runs after the call is noted but before the outcome is decided, so a cancel from
  // inside it sees a recorder that is not yet recording. A failed start leaves the flag and the
  // binding untouched.
  bool try_start_recording(const std::string& b) override {
    j_.add("try_start " + b);
    if (during_start) during_start();
    if (!start_succeeds) return false;
    recording = true;
    binding = b;
    return true;
  }
  std::optional<std::vector<float>> stop_recording(const std::string& b) override {
    j_.add("stop_recording " + b);
    // Samples are handed out just to the binding that started the recording. A mismatch returns
    // nothing and leaves the recording running.
    if (!recording || binding != b) return std::nullopt;
    recording = false;
    return samples;
  }
  void cancel_recording() override {
    j_.add("cancel_recording");
    recording = false;
  }
  bool is_recording() override { return recording; }
  // Notes whether a recording was running at the moment of the mute, which lets a test tell a mute
  // before the microphone opened from one after it.
  void apply_mute() override { j_.add(recording ? "apply_mute" : "apply_mute (not recording)"); }
  void remove_mute() override { j_.add("remove_mute"); }

  bool start_succeeds = true;
  bool recording = false;
  std::string binding;
  // Written with parentheses for 20000 samples of 0.1; braces would make a list of two values.
  std::vector<float> samples = std::vector<float>(20000, 0.1f);
  std::function<void()> during_start;

 private:
  Journal& j_;
};

class FakeTranscriber final : public actions::Transcriber {
 public:
  explicit FakeTranscriber(Journal& j) : j_(j) {}
  void initiate_model_load() override {
    j_.add("initiate_model_load");
    if (during_load) during_load();
  }
  std::expected<std::string, std::string> transcribe(std::vector<float> samples) override {
    j_.add("transcribe " + std::to_string(samples.size()));
    // The hook may throw; the exception then leaves this call in place of a result, as one from a
    // real engine would.
    if (during_transcribe) during_transcribe();
    return result;
  }
  void maybe_unload_immediately(std::string_view reason) override {
    j_.add("maybe_unload " + std::string(reason));
  }
  // Succeeds by default. Tests assign std::unexpected to make the engine fail, or an empty string
  // for silence.
  std::expected<std::string, std::string> result = std::string("hello world");
  std::function<void()> during_load;
  std::function<void()> during_transcribe;

 private:
  Journal& j_;
};

class FakeFeedback final : public actions::Feedback {
 public:
  explicit FakeFeedback(Journal& j) : j_(j) {}
  void play_start_feedback() override { j_.add("start_sound"); }
  void play_stop_feedback() override { j_.add("stop_sound"); }

 private:
  Journal& j_;
};

class FakeShortcuts final : public actions::DictationShortcuts {
 public:
  explicit FakeShortcuts(Journal& j) : j_(j) {}
  void register_cancel_shortcut() override { j_.add("register cancel"); }
  void unregister_cancel_shortcut() override { j_.add("unregister cancel"); }
  void register_action_shortcut(const settings::ShortcutBinding& b) override {
    // The description is part of this event but not of the unregister one, so the two lines for
    // one shortcut differ in more than the first word.
    j_.add("register " + b.id + " " + b.current_binding + " " + b.description);
  }
  void unregister_action_shortcut(const settings::ShortcutBinding& b) override {
    j_.add("unregister " + b.id + " " + b.current_binding);
  }

 private:
  Journal& j_;
};

class FakeTrayOverlay final : public actions::TrayOverlay {
 public:
  explicit FakeTrayOverlay(Journal& j) : j_(j) {}
  void change_tray_icon(actions::TrayIconState s) override {
    // Indexed by the value of the enum, so the names must follow the order of TrayIconState and
    // cover each of its values.
    static const char* names[] = {"Idle", "Recording", "Transcribing"};
    j_.add(std::string("tray ") + names[static_cast<int>(s)]);
  }
  void show_recording_overlay(std::string_view state) override {
    j_.add("overlay " + std::string(state));
  }
  void hide_recording_overlay() override { j_.add("overlay hidden"); }
  void show_overlay_success() override { j_.add("overlay success"); }
  void emit_to_overlay(std::string_view event, const nlohmann::json& payload) override {
    j_.add("emit " + std::string(event) + " " + payload.dump());
  }

 private:
  Journal& j_;
};

class FakeTranslator final : public actions::Translator {
 public:
  bool is_loaded() override { return loaded; }
  // Wraps the text so that a test can see both that it was translated and what went in: "hallo"
  // becomes "EN(hallo)". An error set in result is passed on instead.
  std::expected<std::string, std::string> translate(std::string_view text) override {
    if (!result) return std::unexpected(result.error());
    return *result + "(" + std::string(text) + ")";
  }
  bool loaded = true;
  std::expected<std::string, std::string> result = std::string("EN");
};

struct LanguageModelRequest {
  std::string provider;
  std::string api_key;
  std::string model;
  std::string user;
  std::optional<std::string> system;
  bool structured = false;
};

class FakeLanguageModel final : public actions::LanguageModel {
 public:
  std::expected<std::optional<std::string>, std::string> send_chat_completion(
      const settings::PostProcessProvider& provider, std::string_view api_key,
      std::string_view model, std::string_view user, const std::optional<std::string>& system,
      const std::optional<nlohmann::ordered_json>& schema) override {
    // The request is kept before a reply is looked for, so requests that fail are counted too. The
    // schema itself is not stored, only whether there was one.
    requests.push_back({provider.id, std::string(api_key), std::string(model), std::string(user),
                        system, schema.has_value()});
    // An unexpected request gets an error, not an empty success. Replies are handed out in the
    // order they were queued, one for each request.
    if (replies.empty()) return std::unexpected(std::string("no reply queued"));
    auto r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  std::vector<LanguageModelRequest> requests;
  std::deque<std::expected<std::optional<std::string>, std::string>> replies;
};

// A full set of services over the fakes. Threads run at once on the caller's thread; tasks
// wait in `tasks` until run_tasks(); pastes wait in `pastes` until finish_paste().
struct DictationRig {
  // Must stay the first member: the fakes keep references to it, and members are built in this
  // order and destroyed in reverse.
  Journal journal;
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(journal);
  std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>(journal);
  std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>(journal);
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>(journal);
  std::shared_ptr<FakeTrayOverlay> tray = std::make_shared<FakeTrayOverlay>(journal);
  std::shared_ptr<FakeTranslator> translator = std::make_shared<FakeTranslator>();
  std::shared_ptr<FakeLanguageModel> language_model = std::make_shared<FakeLanguageModel>();
  settings::AppSettings settings = settings::default_settings();
  transcription_coordinator::CoordinatorChannel channel =
      transcription_coordinator::make_coordinator_channel();
  // Work handed to spawn_task waits here, so a test can change settings or look at the journal
  // between the stop and the pipeline's run.
  std::vector<std::function<void()>> tasks;
  struct Paste {
    std::string text;
    std::function<void()> finished;
  };
  std::vector<Paste> pastes;
  bool paste_can_be_posted = true;
  bool with_translator = true;
  // Comes last because make reads the members above it. Its callables hold a pointer to this rig,
  // so they must not be used once the rig is gone.
  std::shared_ptr<actions::DictationServices> services = make();

  std::shared_ptr<actions::DictationServices> make() {
    auto s = std::make_shared<actions::DictationServices>();
    // The settings are looked up at the time of the call, so a change a test makes between start,
    // stop and run_tasks is seen by the next reader.
    s->settings = [this] { return settings; };
    s->settings_with_keys = [this] { return settings; };
    s->recorder = recorder;
    s->transcriber = transcriber;
    s->feedback = feedback;
    s->shortcuts = shortcuts;
    s->tray_overlay = [this] { return tray; };
    s->translator = [this]() -> std::shared_ptr<actions::Translator> {
      // Null stands for having no translator at all, which is a different case from a translator
      // whose loaded flag is false.
      return with_translator ? translator : nullptr;
    };
    s->language_model = language_model;
    s->active_action = std::make_shared<ActiveActionState>();
    s->last_transcript = std::make_shared<LastTranscript>();
    s->coordinator = [this] { return std::optional(channel.sender); };
    s->spawn_task = [this](std::function<void()> t) {
      journal.add("spawn task");
      tasks.push_back(std::move(t));
    };
    // Runs before spawn_thread returns, which makes the order of the journal fixed. Code that
    // relies on the caller going on meanwhile would behave differently here.
    s->spawn_thread = [](std::function<void()> t) { t(); };
    s->sleep = [this](std::chrono::milliseconds d) {
      journal.add("sleep " + std::to_string(d.count()) + "ms");
    };
    s->now = [] { return std::chrono::steady_clock::now(); };
    s->post_paste = [this](std::string text, std::chrono::steady_clock::time_point,
                           std::function<void()> finished) {
      // A refused paste is neither noted nor kept, and its finished callback is not called from
      // here; the caller learns of it through the false.
      if (!paste_can_be_posted) return false;
      journal.add("paste " + text);
      pastes.push_back({std::move(text), std::move(finished)});
      return true;
    };
    s->package_name = "velmo";
    return s;
  }

  void run_tasks() {
    // The list is taken out first, so a task that queues another does not disturb the loop; the
    // new one waits for the next call.
    auto t = std::exchange(tasks, {});
    for (auto& fn : t)
      fn();
  }
  void run_pipeline(actions::PipelineInput input = {"transcribe", std::nullopt, false}) {
    // Puts the recorder straight into the recording state under the pipeline's own binding,
    // without a start, so that stop_recording hands over the samples and the journal holds no
    // start events.
    recorder->recording = true;
    recorder->binding = input.binding_id;
    actions::run_transcription_pipeline(*services, input);
  }
  // The pastes are kept, so calling this twice runs each callback twice; a test uses that to show
  // that the finish notice is sent once.
  void finish_paste() {
    for (auto& p : pastes)
      p.finished();
  }
  // The commands the coordinator has been sent, in order.
  std::vector<CoordinatorCommand> commands() {
    std::vector<CoordinatorCommand> out;
    // Empties the channel: a second call returns just what was sent since the first.
    while (auto c = channel.receiver.try_receive())
      out.push_back(std::move(*c));
    return out;
  }
  int finished_notices() {
    int n = 0;
    // Reads through commands and so uses up all waiting commands, of other kinds as well. A test
    // that needs both should take the commands once and look through them itself.
    for (const auto& c : commands()) {
      n += std::holds_alternative<transcription_coordinator::ProcessingFinished>(c) ? 1 : 0;
    }
    return n;
  }
};

}  // namespace velmo_test
