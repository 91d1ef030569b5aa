// TranscriptionCoordinator: one thread for the life of the process serialises everything that
// starts, stops, cancels or finishes a dictation. Senders queue CoordinatorCommand messages; the
// thread handles them one at a time, owns the dictation stage, debounces presses, tells toggle
// from push-to-talk and calls the bound action's start and stop on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/shared_state.h"
#include "settings/settings.h"

namespace velmo_app_lib::transcription_coordinator {

// A press (`pressed` true) or release of a binding. `hotkey` is the shortcut text as the sender
// reports it ("CLI" from a second launch); `push_to_talk` is the setting at the event (false from
// a second launch). `sent` is when the sender sent it: the press filter measures between sends,
// so a press that waited in the channel behind a slow start is judged by when it happened.
struct Input {
  std::string binding_id;
  std::string hotkey;
  bool pressed = false;
  bool push_to_talk = false;
  std::optional<std::chrono::steady_clock::time_point> sent;  // none: when it is handled
};
// The current operation was cancelled; whether the recorder was recording when it began.
struct Cancel {
  bool recording_was_active = false;
};
// The dictation pipeline has ended, normally or not.
struct ProcessingFinished {};
// The post-processing action with this key (1 to 9) was chosen while recording.
struct SelectAction {
  std::uint8_t key = 0;
};
using CoordinatorCommand = std::variant<Input, Cancel, ProcessingFinished, SelectAction>;

struct Idle {};
struct Recording {
  std::string binding_id;
  bool action_selected = false;
  std::uint8_t action_key = 0;  // meaningful while action_selected
};
struct Processing {};
using CoordinatorStage = std::variant<Idle, Recording, Processing>;

// What a binding does: start on press (the first press in toggle mode), stop on release (the
// second press). Failures are logged inside.
class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(const std::string& binding_id, const std::string& hotkey) = 0;
  virtual void stop(const std::string& binding_id, const std::string& hotkey) = 0;
};

class Channel;

// The sending end; copies share one channel. Sending never blocks; inputs are stamped with the
// time they are sent. When the receiving end has gone, each sender logs "Transcription
// coordinator channel closed" and drops the message.
class TranscriptionCoordinator {
 public:
  void send_input(const std::string& binding_id, const std::string& hotkey, bool pressed,
                  bool push_to_talk) const;
  void select_action(std::uint8_t key) const;
  void notify_processing_finished() const;
  void notify_cancel(bool recording_was_active) const;

  struct Sender;
  explicit TranscriptionCoordinator(std::shared_ptr<Sender> sender) : sender_(std::move(sender)) {}

 private:
  void send(CoordinatorCommand command) const;
  std::shared_ptr<Sender> sender_;
};

// What the coordinator thread looks up and calls; each lookup may find nothing.
struct CoordinatorEnvironment {
  std::function<std::shared_ptr<ShortcutAction>(const std::string& binding_id)> action;
  // Whether the recording manager records; none when it is not registered.
  std::function<std::optional<bool>()> is_recording;
  std::function<std::shared_ptr<ActiveActionState>()> active_action;
  std::function<std::vector<settings::PostProcessAction>()> post_process_actions;
  // An event to the overlay window, when it exists.
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit_to_overlay;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The coordinator thread's own state: the stage and the time of the last accepted press.
class CoordinatorLoop {
 public:
  static constexpr std::chrono::milliseconds kDebounce{30};

  explicit CoordinatorLoop(CoordinatorEnvironment env) : env_(std::move(env)) {}
  void handle(const CoordinatorCommand& command);
  const CoordinatorStage& stage() const { return stage_; }

 private:
  void press(const Input& input);
  void release(const Input& input);
  void start_bound_action(const Input& input);
  void stop_bound_action(const Input& input);
  void select(std::uint8_t key);

  CoordinatorEnvironment env_;
  CoordinatorStage stage_ = Idle{};
  std::optional<std::chrono::steady_clock::time_point> last_press_;
};

// The receiving end, owned by the coordinator thread (or a test).
class CoordinatorReceiver {
 public:
  explicit CoordinatorReceiver(std::shared_ptr<Channel> channel);
  ~CoordinatorReceiver();
  CoordinatorReceiver(CoordinatorReceiver&&) = default;
  // Waits for the next message; none once every sender is gone and nothing is queued.
  std::optional<CoordinatorCommand> receive();
  // The next message if one is queued.
  std::optional<CoordinatorCommand> try_receive();

 private:
  std::shared_ptr<Channel> channel_;
};

struct CoordinatorChannel {
  TranscriptionCoordinator sender;
  CoordinatorReceiver receiver;
};
using SendClock = std::function<std::chrono::steady_clock::time_point()>;
// `clock` stamps the inputs (the steady clock when empty).
CoordinatorChannel make_coordinator_channel(SendClock clock = {});

// Creates the channel and starts the detached coordinator thread (default stack size) running
// the loop until every sender is gone; returns the first sender, whose inputs `env.now` stamps.
TranscriptionCoordinator start_coordinator(CoordinatorEnvironment env);

}  // namespace velmo_app_lib::transcription_coordinator
