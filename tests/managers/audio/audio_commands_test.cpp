// The audio device commands over the fake sound server.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "commands/audio.h"
#include "managers/audio/manager_fixture.h"

namespace {

using namespace velmo_test;
using nlohmann::json;
namespace cmd = velmo_app_lib::commands::audio;

// The bench for each test below: a manager built by the base fixture, and a command context that
// shares the fixture's settings and fake host with it. A test can thus send a command through the
// context and look at the outcome from three sides: the stored setting, the manager's state and
// the device the host opened.
struct Commands : ManagerFixture {
  std::filesystem::path data_dir;
  std::shared_ptr<AudioRecordingManager> manager;
  cmd::AudioCommandContext ctx;

  Commands() {
    // The object's address keeps the folders of fixtures that are alive together apart. An address
    // can come round again in a later run, so whatever an earlier run left there is removed before
    // the folder is created.
    data_dir = std::filesystem::path(VELMO_BINARY_DIR) / "audio_commands_test" /
               std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::filesystem::remove_all(data_dir);
    std::filesystem::create_directories(data_dir);
    manager = make();
    ctx.manager = manager;
    ctx.settings = settings;
    ctx.host = host;
    ctx.feedback = {settings, host, folder_resource_resolver(VELMO_RESOURCES_DIR)};
    // The lambda holds its own copy of the path. Being a plain member of the context, it can be
    // replaced by a test that needs the lookup to fail.
    ctx.app_data_dir = [d = data_dir]() -> std::expected<std::filesystem::path, std::string> {
      return d;
    };
  }
  ~Commands() { std::filesystem::remove_all(data_dir); }

  // Looks the command up by name in the table of commands and runs it on this fixture's context,
  // so a test also covers the name's registration. An unknown name marks the test as failed, but
  // that does not stop it, so an error is returned for the caller to go on with.
  cmd::CommandResult call(std::string_view name, const json& args = json::object()) {
    for (const auto& [n, f] : cmd::audio_commands()) {
      if (n == name) return f(ctx, args);
    }
    ADD_FAILURE() << "no command " << name;
    return std::unexpected(std::string("no command"));
  }
};

TEST(AudioCommands, DeviceLists) {
  Commands c;
  auto mics = c.call("get_available_microphones");
  // The comparison is between ordered objects, whose equality depends on the order of the members
  // as well as on their values.
  ASSERT_TRUE(mics);
  // Members in the record's order.
  EXPECT_EQ(*mics, nlohmann::ordered_json::parse(
                       R"([{"index":"default","name":"Default","is_default":true,"id":"default"},
    {"index":"0","name":"Built-in Microphone","is_default":false,"id":"mic0"},
    {"index":"1","name":"USB Microphone","is_default":false,"id":"mic1"}])"));
  auto outs = c.call("get_available_output_devices");
  ASSERT_TRUE(outs);
  ASSERT_EQ(outs->size(), 3u);
  // The default entry comes first and the devices are numbered from 0 after it, so the third
  // entry, at position 2, carries index "1".
  EXPECT_EQ((*outs)[2], nlohmann::ordered_json::parse(
                            R"({"index":"1","name":"HDMI Output","is_default":false})"));

  // One listing error on the host makes both commands fail; the prefix tells which list was asked
  // for.
  c.host->list_error = "server gone";
  EXPECT_EQ(c.call("get_available_microphones").error(),
            "Failed to list audio devices: server gone");
  EXPECT_EQ(c.call("get_available_output_devices").error(),
            "Failed to list output devices: server gone");
}

TEST(AudioCommands, AMicrophoneIsStoredByItsStableName) {
  Commands c;
  // Gives "USB Microphone" two owners, mic1 and mic2, so that a description alone no longer
  // settles which device is meant.
  c.host->inputs.push_back({"mic2", "USB Microphone", DeviceDirection::Capture});
  struct Case {
    const char* sent;
    std::optional<std::string> stored;
  };
  // What is sent is taken as an id first seen in the list, then as a description. A name that
  // matches no device is kept as sent, and "default" clears the setting.
  const Case cases[] = {
      {"mic2", "mic2"},            // the second of two identical microphones
      {"USB Microphone", "mic1"},  // a description names the first device that has it
      {"Unplugged Mic", "Unplugged Mic"},
      {"default", std::nullopt},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.call("set_selected_microphone", {{"deviceName", k.sent}})) << k.sent;
    EXPECT_EQ(c.settings->get().selected_microphone, k.stored) << k.sent;
    EXPECT_EQ(*c.call("get_selected_microphone"), k.stored.value_or("default")) << k.sent;
  }
  // The last case left the setting cleared, so mic2 is chosen again before the stream opens.
  // Opening by description could have landed on mic1, which has the same one.
  ASSERT_TRUE(c.call("set_selected_microphone", {{"deviceName", "mic2"}}));
  ASSERT_TRUE(c.manager->start_microphone_stream());
  EXPECT_EQ(c.host->opened_device(), "mic2");
}

TEST(AudioCommands, ChangingTheMicrophoneDuringARecordingKeepsIt) {
  Commands c;
  ASSERT_TRUE(c.manager->try_start_recording("transcribe"));
  // 4800 samples go in before the switch and 4800 after it. The final count of 9600 shows that
  // reopening on the other device neither dropped the first half nor began a new recording.
  ASSERT_TRUE(c.host->feed(std::vector<float>(4800, 0.5f)));
  ASSERT_TRUE(c.call("set_selected_microphone", {{"deviceName", "USB Microphone"}}));
  EXPECT_EQ(c.host->opened_device(), "mic1");
  EXPECT_EQ(*c.call("is_recording"), true);
  ASSERT_TRUE(c.host->feed(std::vector<float>(4800, 0.5f)));
  auto samples = c.manager->stop_recording("transcribe");
  ASSERT_TRUE(samples);
  // Counts only samples with the exact value fed, so the check does not depend on what else the
  // buffer may hold.
  EXPECT_EQ(std::count(samples->begin(), samples->end(), 0.5f), 9600);
}

TEST(AudioCommands, DeviceSettingsStoreDefaultAsAbsent) {
  struct Case {
    const char* setter;
    const char* getter;
    // A pointer to member lets one loop check the stored value of three settings directly, beside
    // what the getter reports.
    std::optional<std::string> AudioSettings::*field;
  };
  const std::vector<Case> cases = {
      {"set_selected_microphone", "get_selected_microphone", &AudioSettings::selected_microphone},
      {"set_selected_output_device", "get_selected_output_device",
       &AudioSettings::selected_output_device},
      {"set_clamshell_microphone", "get_clamshell_microphone",
       &AudioSettings::clamshell_microphone},
  };
  for (const auto& k : cases) {
    // A fresh fixture for each setting, so each case starts from an absent value.
    Commands c;
    EXPECT_EQ(*c.call(k.getter), "default") << k.getter;
    ASSERT_TRUE(c.call(k.setter, {{"deviceName", "Headset"}}));
    EXPECT_EQ(c.settings->get().*k.field, "Headset");
    EXPECT_EQ(*c.call(k.getter), "Headset");
    ASSERT_TRUE(c.call(k.setter, {{"deviceName", "Default"}}));
    EXPECT_EQ(c.settings->get().*k.field, "Default");  // only "default" means the default
    ASSERT_TRUE(c.call(k.setter, {{"deviceName", "default"}}));
    EXPECT_FALSE(c.settings->get().*k.field);
    EXPECT_EQ(*c.call(k.getter), "default");
    // Bad arguments are refused and change nothing.
    const std::string prefix =
        fmt::format("invalid args `deviceName` for command `{}`: ", k.setter);
    const std::string missing =
        prefix + fmt::format("command {} missing required key deviceName", k.setter);
    // Three refusals: no key, a number in place of the string, and the key in snake case. The last
    // counts as missing, because the key must match exactly.
    for (const auto& [bad, error] :
         {std::pair{json::object(), missing},
          std::pair{json{{"deviceName", 3}},
                    prefix + "invalid type: integer `3`, expected a string"},
          std::pair{json{{"device_name", "x"}}, missing}}) {
      auto r = c.call(k.setter, bad);
      ASSERT_FALSE(r) << k.setter;
      EXPECT_EQ(r.error(), error);
    }
    // The setting was cleared before the refusals, so a value stored by one of them would show
    // here.
    EXPECT_FALSE(c.settings->get().*k.field);
  }
}

TEST(AudioCommands, SelectingAMicrophoneReopensAnOpenStream) {
  Commands c;
  ASSERT_TRUE(c.call("set_selected_microphone", {{"deviceName", "mic1"}}));
  EXPECT_EQ(c.host->open_count(), 0);  // closed stream: only stored
  ASSERT_TRUE(c.manager->start_microphone_stream());
  EXPECT_EQ(c.host->opened_device(), "mic1");
  // The stream is open by now, so this selection opens it a second time: the count goes from 0
  // while only storing, to 1 at the start, to 2 here.
  ASSERT_TRUE(c.call("set_selected_microphone", {{"deviceName", "default"}}));
  EXPECT_EQ(c.host->opened_device(), "mic0");
  EXPECT_EQ(c.host->open_count(), 2);

  // The new choice is stored although its stream cannot be opened, and the manager does not fall
  // back to the former device: it ends closed, with mic1 as the setting.
  c.host->open_error = "Device busy";
  auto r = c.call("set_selected_microphone", {{"deviceName", "mic1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to update selected device: Failed to open recorder: Device busy");
  EXPECT_FALSE(c.manager->is_open());
  EXPECT_EQ(c.settings->get().selected_microphone, "mic1");
}

TEST(AudioCommands, MicrophoneModeAndRecordingQuery) {
  Commands c;
  EXPECT_EQ(*c.call("get_microphone_mode"), false);
  ASSERT_TRUE(c.call("update_microphone_mode", {{"alwaysOn", true}}));
  EXPECT_EQ(*c.call("get_microphone_mode"), true);
  EXPECT_TRUE(c.manager->is_open());
  EXPECT_EQ(*c.call("is_recording"), false);
  ASSERT_TRUE(c.manager->try_start_recording("transcribe"));
  EXPECT_EQ(*c.call("is_recording"), true);
  c.manager->stop_recording("transcribe");

  ASSERT_TRUE(c.call("update_microphone_mode", {{"alwaysOn", false}}));
  EXPECT_FALSE(c.manager->is_open());
  // With no default input the open fails. The command that reads the mode reports the stored
  // setting, true, while the manager stays on demand, so the two can differ after a failure.
  c.host->default_input.reset();
  auto r = c.call("update_microphone_mode", {{"alwaysOn", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to update microphone mode: Failed to open recorder: No input device found");
  EXPECT_EQ(*c.call("get_microphone_mode"), true);  // the setting was written all the same
  EXPECT_EQ(c.manager->mode(), MicrophoneMode::OnDemand);
  EXPECT_FALSE(c.call("update_microphone_mode", {{"alwaysOn", "yes"}}));
}

TEST(AudioCommands, TestSoundsAndCustomSounds) {
  Commands c;
  c.settings->update([](AudioSettings& s) {
    s.audio_feedback = false;  // not consulted by the test sound
    s.sound_theme = SoundTheme::Marimba;
    s.selected_output_device = "HDMI Output";
  });
  // Four requests succeed with null but only two sounds are played: a kind that is not recognised
  // is passed over without an error.
  for (const char* kind : {"start", "stop", "START", "beep"}) {
    auto r = c.call("play_test_sound", {{"soundType", kind}});
    ASSERT_TRUE(r) << kind;
    EXPECT_TRUE(r->is_null());
  }
  auto plays = c.host->plays();
  ASSERT_EQ(plays.size(), 2u);
  // The setting holds the device's name, "HDMI Output", and the play is made on the id that
  // belongs to it.
  EXPECT_EQ(plays[0].device_id, "hdmi");

  EXPECT_EQ(*c.call("check_custom_sounds"), (json{{"start", false}, {"stop", false}}));
  // The content is no real sound; the check asks only whether the file is there.
  std::ofstream(c.data_dir / "custom_stop.wav") << "x";
  EXPECT_EQ(*c.call("check_custom_sounds"), (json{{"start", false}, {"stop", true}}));
  c.ctx.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("no home"));
  };
  // When the data folder cannot be found, both sounds are reported as absent and the command
  // itself still succeeds.
  EXPECT_EQ(*c.call("check_custom_sounds"), (json{{"start", false}, {"stop", false}}));
}

// The answers of the main thread's forms, as they come from the manager's thread.
struct Answers {
  // Guards the list below, since replies are added on another thread while the test counts them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<cmd::CommandResult> got;
  // The callback keeps a pointer to this object, so the object has to outlive every answer still
  // to come.
  cmd::Reply reply() {
    return [this](cmd::CommandResult r) {
      std::lock_guard l(mutex);
      got.push_back(std::move(r));
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard l(mutex);
    return got.size();
  }
  // Answers that arrived before the call count too. On a timeout the failure is recorded and the
  // shorter list is returned, so callers check its size before indexing.
  std::vector<cmd::CommandResult> wait_for(std::size_t n) {
    std::unique_lock l(mutex);
    EXPECT_TRUE(changed.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; }));
    return got;
  }
};

TEST(AudioCommands, TheMainThreadFormsStoreAtOnceAndAnswerWhenTheStreamHasOpened) {
  using Start = void (*)(cmd::AudioCommandContext&, const json&, cmd::Reply);
  struct Call {
    Start start;
    json args;
    std::optional<std::string> error;  // the answer: null, or this error
  };
  const auto mode = [](bool on) { return json{{"alwaysOn", on}}; };
  const auto mic = [](const char* name) { return json{{"deviceName", name}}; };
  struct Case {
    const char* name;
    std::optional<std::string> open_error;
    std::vector<Call> calls;
    std::function<void(Commands&)> check;  // the state after the last answer
  };
  const Case cases[] = {
      {"two mode changes end in the last",
       std::nullopt,
       {{cmd::start_update_microphone_mode, mode(true), std::nullopt},
        {cmd::start_update_microphone_mode, mode(false), std::nullopt}},
       [](Commands& c) {
         EXPECT_FALSE(c.manager->is_open());
         EXPECT_EQ(c.manager->mode(), MicrophoneMode::OnDemand);
         EXPECT_FALSE(c.settings->get().always_on_microphone);
       }},
      {"two microphones end on the last",
       std::nullopt,
       {{cmd::start_update_microphone_mode, mode(true), std::nullopt},
        {cmd::start_set_selected_microphone, mic("USB Microphone"), std::nullopt},
        {cmd::start_set_selected_microphone, mic("default"), std::nullopt}},
       [](Commands& c) {
         EXPECT_TRUE(c.manager->is_open());
         // The calls ask for the default, then mic1, then the default again; ending on mic0 shows
         // that the last request wins.
         EXPECT_EQ(c.host->opened_device(), "mic0");
         EXPECT_EQ(c.settings->get().selected_microphone, std::nullopt);
       }},
      {"a description is kept by its stable name",
       std::nullopt,
       {{cmd::start_update_microphone_mode, mode(true), std::nullopt},
        {cmd::start_set_selected_microphone, mic("USB Microphone"), std::nullopt}},
       [](Commands& c) {
         EXPECT_EQ(c.host->opened_device(), "mic1");
         EXPECT_EQ(c.settings->get().selected_microphone, "mic1");
       }},
      {"a failed open answers its error and keeps the setting",
       "Device busy",
       {{cmd::start_update_microphone_mode, mode(true),
         "Failed to update microphone mode: Failed to open recorder: Device busy"}},
       [](Commands& c) {
         // The setting is written before the open is tried and is not taken back, whereas the
         // manager's mode changes only if the open succeeds.
         EXPECT_TRUE(c.settings->get().always_on_microphone);
         EXPECT_EQ(c.manager->mode(), MicrophoneMode::OnDemand);
         EXPECT_FALSE(c.manager->is_open());
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Commands c;
    Answers answers;
    c.host->open_error = k.open_error;
    // Must come before the first call; otherwise an open could finish early and its answer would
    // spoil the check for zero answers.
    c.host->hold_opens();
    for (const auto& call : k.calls) {
      call.start(c.ctx, call.args, answers.reply());
      // The mode is stored by the time the call returns, even with the open held. Microphone calls
      // carry no such key, and their setting is checked at the end.
      if (call.args.contains("alwaysOn")) {
        EXPECT_EQ(c.settings->get().always_on_microphone, call.args["alwaysOn"].get<bool>());
      }
    }
    // Every call has returned while the first open waits on the server.
    c.host->wait_for_held_open();
    EXPECT_EQ(answers.count(), 0u);
    c.host->release_opens();
    const auto got = answers.wait_for(k.calls.size());
    ASSERT_EQ(got.size(), k.calls.size());
    // Answers are matched to calls by position, so they must also arrive in the order of the
    // calls.
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (k.calls[i].error) {
        EXPECT_EQ(got[i], std::unexpected(*k.calls[i].error)) << i;
      } else {
        EXPECT_EQ(got[i], json(nullptr)) << i;
      }
    }
    k.check(c);
  }
}

TEST(AudioCommands, TheMainThreadFormsAnswerBadArgumentsAtOnce) {
  Commands c;
  Answers answers;
  cmd::start_update_microphone_mode(c.ctx, {{"alwaysOn", "yes"}}, answers.reply());
  cmd::start_set_selected_microphone(c.ctx, {{"deviceName", 3}}, answers.reply());
  // Counted without waiting: a refusal is answered before the call returns, with no trip through
  // the manager's thread.
  ASSERT_EQ(answers.count(), 2u);
  EXPECT_FALSE(answers.got[0]);
  EXPECT_FALSE(answers.got[1]);
  EXPECT_FALSE(c.settings->get().always_on_microphone);
  EXPECT_EQ(c.settings->get().selected_microphone, std::nullopt);
}

}  // namespace
