/*
 * Commands from many senders pass through one queue to a single thread, where CoordinatorLoop
 * turns them into changes of stage_. A press moves Idle to Recording, a matching second press or
 * push-to-talk release moves Recording to Processing, and ProcessingFinished returns to Idle. The
 * loop alone touches stage_ and runs one command to its end before the next, so it needs no lock;
 * Channel holds the only mutex here. Dropping the last TranscriptionCoordinator copy destroys the
 * shared Sender, which closes the channel and so ends the thread.
 */
#include "transcription_coordinator/transcription_coordinator.h"

#include <pthread.h>
#include <condition_variable>
#include <deque>
#include <thread>

#include "desktop/log/log.h"

namespace velmo_app_lib::transcription_coordinator {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::transcription_coordinator"};

}  // namespace

// Unbounded, many senders and one receiver. It closes when the last sender is gone (the
// receiver then drains what is queued) or when the receiver has gone.
class Channel {
 public:
  bool send(CoordinatorCommand command) {
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(command));
    }
    ready_.notify_one();
    return true;
  }
  // The next message; none once every sender is gone and the queue is empty.
  std::optional<CoordinatorCommand> receive(bool wait) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and a message that was queued before the wait began.
    if (wait) ready_.wait(lock, [this] { return !queue_.empty() || senders_gone_; });
    // The queue decides, not senders_gone_: with two messages left when the last sender goes, two
    // more calls return them and the third returns none.
    if (queue_.empty()) return std::nullopt;
    CoordinatorCommand c = std::move(queue_.front());
    queue_.pop_front();
    return c;
  }
  void close_senders() {
    {
      // Set under the mutex: otherwise the receiver could test the predicate, miss the
      // notification and then sleep for good.
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
    }
    ready_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CoordinatorCommand> queue_;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

struct TranscriptionCoordinator::Sender {
  Sender(std::shared_ptr<Channel> c, SendClock clock)
      : channel(std::move(c)), clock(std::move(clock)) {}
  // Copies of the coordinator share one Sender, so this runs when the last copy goes, not on each
  // copy.
  ~Sender() { channel->close_senders(); }
  std::shared_ptr<Channel> channel;
  SendClock clock;
};

void TranscriptionCoordinator::send(CoordinatorCommand command) const {
  if (!sender_->channel->send(std::move(command))) {
    logger().warn("Transcription coordinator channel closed");
  }
}

void TranscriptionCoordinator::send_input(const std::string& binding_id, const std::string& hotkey,
                                          bool pressed, bool push_to_talk) const {
  const auto sent = sender_->clock ? sender_->clock() : std::chrono::steady_clock::now();
  send(Input{binding_id, hotkey, pressed, push_to_talk, sent});
}

void TranscriptionCoordinator::select_action(std::uint8_t key) const {
  send(SelectAction{key});
}

void TranscriptionCoordinator::notify_processing_finished() const {
  send(ProcessingFinished{});
}

void TranscriptionCoordinator::notify_cancel(bool recording_was_active) const {
  send(Cancel{recording_was_active});
}

void CoordinatorLoop::handle(const CoordinatorCommand& command) {
  if (const auto* input = std::get_if<Input>(&command)) {
    if (input->pressed) {
      press(*input);
    } else {
      release(*input);
    }
  } else if (std::holds_alternative<Cancel>(command)) {
    // A cancel ends a recording; processing ends only with the pipeline's own notice.
    if (std::holds_alternative<Recording>(stage_)) stage_ = Idle{};
  } else if (std::holds_alternative<ProcessingFinished>(command)) {
    stage_ = Idle{};
    logger().debug("Processing finished");
  } else if (const auto* select_action = std::get_if<SelectAction>(&command)) {
    select(select_action->key);
  }
}

void CoordinatorLoop::press(const Input& input) {
  // The filter spans all bindings, and a dropped press does not extend it: with presses at 0, 20
  // and 45 ms, the one at 20 is dropped and the one at 45 passes, being 45 ms after the last
  // accepted one. An input without a stamp needs env_.now to be set.
  const auto now = input.sent ? *input.sent : env_.now();
  // A clock that went back counts as no time elapsed.
  if (last_press_ && (now < *last_press_ || now - *last_press_ < kDebounce)) {
    logger().debug("Debounced press for '{}'", input.binding_id);
    return;
  }
  const auto* recording = std::get_if<Recording>(&stage_);
  if (input.push_to_talk) {
    if (std::holds_alternative<Idle>(stage_)) start_bound_action(input);
  } else if (std::holds_alternative<Idle>(stage_)) {
    start_bound_action(input);
  } else if (recording != nullptr && recording->binding_id == input.binding_id) {
    stop_bound_action(input);
  } else {
    logger().debug("Ignoring press for '{}': pipeline busy", input.binding_id);
  }
  // Presses that the stage ignored also get here, so they start a new 30 ms window.
  last_press_ = now;
}

// Releases skip the press filter, so a key let go within 30 ms still ends its recording. In toggle
// mode they do nothing.
void CoordinatorLoop::release(const Input& input) {
  const auto* recording = std::get_if<Recording>(&stage_);
  if (input.push_to_talk && recording != nullptr && recording->binding_id == input.binding_id) {
    stop_bound_action(input);
  }
}

void CoordinatorLoop::start_bound_action(const Input& input) {
  auto action = env_.action ? env_.action(input.binding_id) : nullptr;
  if (!action) {
    logger().warn("No action in ACTION_MAP for '{}'", input.binding_id);
    return;
  }
  try {
    action->start(input.binding_id, input.hotkey);
  } catch (const std::exception& e) {
    // The stage stays idle: the next press tries again.
    logger().error("Start for '{}' failed: {}", input.binding_id, e.what());
    return;
  }
  // A normal return from start is no proof of recording, so the recorder is asked; an unset lookup
  // or an unregistered manager counts as not recording.
  const auto recording = env_.is_recording ? env_.is_recording() : std::nullopt;
  if (recording.value_or(false)) {
    stage_ = Recording{input.binding_id, false, 0};
  } else {
    logger().debug("Start for '{}' did not begin recording; staying idle", input.binding_id);
  }
}

void CoordinatorLoop::stop_bound_action(const Input& input) {
  // The choice is stored before stop is called and while stage_ still holds the Recording that the
  // pointer refers to.
  if (const auto* recording = std::get_if<Recording>(&stage_)) {
    if (auto slot = env_.active_action ? env_.active_action() : nullptr) {
      slot->store({recording->action_selected, recording->action_key});
    }
  }
  auto action = env_.action ? env_.action(input.binding_id) : nullptr;
  if (!action) {
    logger().warn("No action in ACTION_MAP for '{}'", input.binding_id);
    return;
  }
  try {
    action->stop(input.binding_id, input.hotkey);
  } catch (const std::exception& e) {
    // No pipeline will report its end.
    logger().error("Stop for '{}' failed: {}", input.binding_id, e.what());
    stage_ = Idle{};
    return;
  }
  // A finish notice sent during stop is queued and handled only after this line, so Processing
  // cannot overwrite its effect.
  stage_ = Processing{};
}

// Choosing the same key twice undoes the choice: 3 then 3 leaves nothing selected, 3 then 5 leaves
// 5.
void CoordinatorLoop::select(std::uint8_t key) {
  auto* recording = std::get_if<Recording>(&stage_);
  if (recording == nullptr) {
    logger().debug("Action selection ignored: not in recording state");
    return;
  }
  if (recording->action_selected && recording->action_key == key) {
    recording->action_selected = false;
    if (env_.emit_to_overlay) env_.emit_to_overlay("action-deselected", nullptr);
    logger().debug("Action {} deselected during recording", key);
    return;
  }
  recording->action_selected = true;
  recording->action_key = key;
  if (env_.post_process_actions && env_.emit_to_overlay) {
    for (const auto& a : env_.post_process_actions()) {
      if (a.key != key) continue;
      env_.emit_to_overlay("action-selected", {{"key", a.key}, {"name", a.name}});
      break;
    }
  }
  logger().debug("Action {} selected during recording", key);
}

CoordinatorReceiver::CoordinatorReceiver(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)) {}

CoordinatorReceiver::~CoordinatorReceiver() {
  // A moved-from receiver has a null channel_, so only the object that still owns it closes the
  // channel.
  if (channel_) channel_->close_receiver();
}

std::optional<CoordinatorCommand> CoordinatorReceiver::receive() {
  return channel_->receive(true);
}

std::optional<CoordinatorCommand> CoordinatorReceiver::try_receive() {
  return channel_->receive(false);
}

CoordinatorChannel make_coordinator_channel(SendClock clock) {
  auto channel = std::make_shared<Channel>();
  return {TranscriptionCoordinator(
              std::make_shared<TranscriptionCoordinator::Sender>(channel, std::move(clock))),
          CoordinatorReceiver(channel)};
}

// The clock is copied out of env before env moves into the thread. Nothing joins the thread, so
// whatever env's functions refer to must live as long as it does, and a coordinator copy held
// inside env would keep the channel open for good.
TranscriptionCoordinator start_coordinator(CoordinatorEnvironment env) {
  auto [sender, receiver] = make_coordinator_channel(env.now);
  std::thread([receiver = std::move(receiver), env = std::move(env)]() mutable {
    pthread_setname_np(pthread_self(), "coordinator");
    CoordinatorLoop loop(std::move(env));
    while (auto command = receiver.receive())
      loop.handle(*command);
    logger().debug("Transcription coordinator exited");
  }).detach();
  return sender;
}

}  // namespace velmo_app_lib::transcription_coordinator
