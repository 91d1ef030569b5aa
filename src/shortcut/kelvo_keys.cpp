/*
 * Runs a hotkey engine on a thread of its own and, apart from that, streams raw key events while a
 * shortcut is being recorded. Callers queue commands in a shared channel and wait, up to a
 * timeout, for the manager thread to answer; the engine's callback wakes the same thread to
 * deliver hotkey events. The engine and the binding tables belong to that thread and have no lock,
 * so they must be touched from it alone. The recording listener has its own mutex and an atomic
 * flag. The backend starts one such state, registers the start-up bindings and then publishes it.
 */
#include "shortcut/kelvo_keys.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>

#include "desktop/log/log.h"

namespace velmo_app_lib::shortcut {
namespace {

constexpr const char* kTarget = "velmo_app_lib::shortcut::kelvo_keys";
constinit desktop::log::Target logger{kTarget};

using Reply = std::promise<std::expected<void, std::string>>;

// Changes ASCII letters alone and does not depend on the locale; other bytes stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

nlohmann::ordered_json kelvo_keys_event_payload(const kelvo_keys::KeyEvent& e) {
  using namespace kelvo_keys::mods;
  struct Word {
    const char* word;
    kelvo_keys::Modifiers left, right;
  };
  // The order of this table is the order of the words in both the array and the text.
  const Word words[] = {{"ctrl", CTRL_LEFT, CTRL_RIGHT},
                        {"alt", OPT_LEFT, OPT_RIGHT},
                        {"shift", SHIFT_LEFT, SHIFT_RIGHT},
                        {"super", CMD_LEFT, CMD_RIGHT}};
  nlohmann::ordered_json modifiers = nlohmann::ordered_json::array();
  std::vector<std::string> parts;
  for (const auto& w : words) {
    // With both sides held, the plain word goes into the array and the text. With one side held,
    // only the text gets it, with the side added: the left ctrl bit and a key named "A" give
    // "ctrl_left+a" and an empty array.
    bool l = e.modifiers & w.left, r = e.modifiers & w.right;
    if (l && r) {
      modifiers.push_back(w.word);
      parts.emplace_back(w.word);
    } else if (l) {
      parts.push_back(std::string(w.word) + "_left");
    } else if (r) {
      parts.push_back(std::string(w.word) + "_right");
    }
  }
  // fn is reported in the array and left out of hotkey_string.
  if (e.modifiers & FN) modifiers.push_back("fn");
  std::string text;
  for (const auto& p : parts) {
    if (!text.empty()) text += '+';
    text += p;
  }
  nlohmann::ordered_json payload;
  payload["modifiers"] = modifiers;
  // Without a key the event is about modifiers alone: "key" is null and the text holds just their
  // names. A key without modifiers gets no leading '+'.
  if (e.key) {
    std::string name = lower(kelvo_keys::key_name(*e.key));
    payload["key"] = name;
    text = text.empty() ? name : text + "+" + name;
  } else {
    payload["key"] = nullptr;
  }
  payload["is_key_down"] = e.is_key_down;
  payload["hotkey_string"] = text;
  return payload;
}

KelvoKeysState::KelvoKeysState(std::shared_ptr<KelvoKeysContext> context)
    : context_(std::move(context)) {}

KelvoKeysState::~KelvoKeysState() {
  shutdown();
}

// Returns once the engine exists or could not be created, so a success means commands can be
// served. The lock is held during that wait, which can end because the manager thread does not
// take thread_mutex_.
std::expected<void, std::string> KelvoKeysState::start() {
  auto started = std::make_shared<Reply>();
  auto ready = started->get_future();
  std::lock_guard lock(thread_mutex_);
  manager_thread_ = std::thread([this, started] {
    pthread_setname_np(pthread_self(), "shortcut-keys");
    manager_thread(started);
  });
  return ready.get();
}

// Empties the engine's queue, since one events_pending flag may stand for several events. Runs on
// the manager thread, and so does the on_shortcut callback it calls; a slow callback delays the
// commands waiting behind it.
void KelvoKeysState::deliver_events() {
  while (auto e = manager_->try_recv()) {
    auto it = by_id_.find(e->id);
    if (it == by_id_.end()) continue;  // removed while the event waited
    const auto& [binding, shortcut] = it->second;
    bool pressed = e->state == kelvo_keys::HotkeyState::Pressed;
    logger().debug("kelvo-keys event: binding={}, hotkey={}, state={}", binding, shortcut,
                   kelvo_keys::debug_hotkey_state(e->state));
    if (context_->on_shortcut) context_->on_shortcut(binding, shortcut, pressed);
  }
}

void KelvoKeysState::manager_thread(std::shared_ptr<Reply> started) {
  // Set before `started` is answered, so the id is in place when start returns and send and
  // shutdown can compare against it.
  manager_thread_id_ = std::this_thread::get_id();
  logger().info("kelvo-keys manager thread started");
  // The engine's callback holds the channel weakly: a late notification finds nothing and does no
  // harm, and the callback does not keep the channel alive.
  std::weak_ptr<Channel> weak_channel = channel_;
  auto manager = kelvo_keys::HotkeyManager::create(context_->input_source, [weak_channel] {
    if (auto channel = weak_channel.lock()) {
      {
        // The flag changes under the mutex the waiting thread uses. Without it, a notification
        // could fall between that thread's test and its sleep and be lost.
        std::lock_guard lock(channel->mutex);
        channel->events_pending = true;
      }
      channel->ready.notify_one();
    }
  });
  if (!manager) {
    std::string message =
        fmt::format("Failed to create HotkeyManager: {}", manager.error().message());
    logger().error("{}", message);
    {
      std::lock_guard lock(channel_->mutex);
      // Set before the failure is reported, so a later send is refused at once instead of queueing
      // for a thread that has ended.
      channel_->receiver_gone = true;
    }
    started->set_value(std::unexpected(message));
    return;
  }
  manager_ = std::move(*manager);
  started->set_value({});

  while (true) {
    std::unique_lock lock(channel_->mutex);
    channel_->ready.wait(lock,
                         [&] { return !channel_->commands.empty() || channel_->events_pending; });
    // Events go before commands, so one already announced is delivered while its binding is still
    // in the tables, even with an Unregister queued. The flag is cleared before the queue is
    // emptied, so an event arriving meanwhile sets it again and causes another round. The lock is
    // released because the engine's callback and other senders need it.
    if (channel_->events_pending) {
      channel_->events_pending = false;
      lock.unlock();
      deliver_events();
      continue;
    }
    // One command is taken per round, so events that came in while it was served are delivered
    // before the next.
    Command c = std::move(channel_->commands.front());
    channel_->commands.pop_front();
    lock.unlock();
    if (c.kind == Command::Kind::Shutdown) {
      logger().info("kelvo-keys manager thread shutting down");
      break;
    }
    std::optional<Registration> before;
    // Taken before serving, because serving overwrites the tables and the caller may turn out to
    // have given up.
    if (c.kind == Command::Kind::Register) before = registration_of(c.binding_id);
    auto answer = serve(c);
    bool abandoned = false;
    {
      // Answered under the mutex: the caller either gets this answer or has given up on it.
      std::lock_guard answer_lock(channel_->mutex);
      abandoned = c.abandoned && *c.abandoned;
      if (!abandoned && c.reply) c.reply->set_value(answer);
    }
    // Only a Register that succeeded is undone, since a failed one left the tables as they were.
    if (abandoned && c.kind == Command::Kind::Register && answer) restore(c.binding_id, before);
  }
  {
    // The flag is set and the queue emptied under one lock, so no command can slip in between and
    // wait for nothing. send recognises this exact error text; the two must stay the same. A
    // queued Shutdown has no reply, hence the test.
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    for (auto& c : channel_->commands) {
      if (c.reply) c.reply->set_value(std::unexpected(std::string("manager thread stopped")));
    }
    channel_->commands.clear();
  }
  logger().info("kelvo-keys manager thread stopped");
  by_binding_.clear();
  by_id_.clear();
  hotkey_of_binding_.clear();
  // The engine is destroyed on the thread that created it, after the tables are empty.
  manager_.reset();
}

// Must run on the manager thread, because it uses the engine and the tables without a lock.
std::expected<void, std::string> KelvoKeysState::serve(const Command& c) {
  if (c.kind == Command::Kind::Register) {
    auto hotkey = kelvo_keys::parse_hotkey(c.shortcut);
    if (!hotkey) {
      return std::unexpected(
          fmt::format("Failed to parse hotkey '{}': {}", c.shortcut, hotkey.error().message()));
    }
    // A binding holds one hotkey: a new one replaces the previous registration.
    auto previous = by_binding_.find(c.binding_id);
    // The same hotkey may be written differently. The engine's registration and its id stay, and
    // only the text passed to the handler is replaced.
    if (previous != by_binding_.end() && hotkey_of_binding_[c.binding_id] == *hotkey) {
      by_id_[previous->second] = {c.binding_id, c.shortcut};
      return {};
    }
    // The new hotkey is registered while the old one is still active, so a refusal leaves the
    // binding working as before.
    auto id = manager_->register_hotkey(*hotkey);
    if (!id) {
      return std::unexpected(fmt::format("Failed to register hotkey: {}", id.error().message()));
    }
    if (previous != by_binding_.end()) {
      (void)manager_->unregister(previous->second);
      deliver_events();  // a release reported by the unregistration still names the binding
      by_id_.erase(previous->second);
    }
    by_binding_[c.binding_id] = *id;
    by_id_[*id] = {c.binding_id, c.shortcut};
    hotkey_of_binding_[c.binding_id] = *hotkey;
    logger().debug("Registered kelvo-keys shortcut: {} -> {}", c.binding_id,
                   kelvo_keys::display_hotkey(*hotkey));
    return {};
  }
  auto it = by_binding_.find(c.binding_id);
  // Removing a binding that is not registered counts as success, so callers need not check first.
  if (it == by_binding_.end()) return {};
  kelvo_keys::HotkeyId id = it->second;
  by_binding_.erase(it);
  hotkey_of_binding_.erase(c.binding_id);
  if (auto removed = manager_->unregister(id); !removed) {
    return std::unexpected(
        fmt::format("Failed to unregister hotkey: {}", removed.error().message()));
  }
  deliver_events();  // a hotkey held now reports its release to the handler
  by_id_.erase(id);
  logger().debug("Unregistered kelvo-keys shortcut: {}", c.binding_id);
  return {};
}

// Gathers what restore needs from the three tables. None means that the binding had no complete
// registration.
std::optional<KelvoKeysState::Registration> KelvoKeysState::registration_of(
    const std::string& binding_id) const {
  auto it = by_binding_.find(binding_id);
  if (it == by_binding_.end()) return std::nullopt;
  auto entry = by_id_.find(it->second);
  auto hotkey = hotkey_of_binding_.find(binding_id);
  if (entry == by_id_.end() || hotkey == hotkey_of_binding_.end()) return std::nullopt;
  return Registration{it->second, hotkey->second, entry->second.second};
}

// Undoes a Register whose caller has given up. If the id is unchanged, only the shortcut text is
// put back. Suppose the binding had id 3 and the late command made it 7: 7 is removed and the old
// hotkey registered again under a new id. With nothing in `before`, removal is all that happens.
void KelvoKeysState::restore(const std::string& binding_id,
                             const std::optional<Registration>& before) {
  if (auto now = by_binding_.find(binding_id); now != by_binding_.end()) {
    if (before && now->second == before->id) {
      by_id_[before->id] = {binding_id, before->shortcut};  // the same hotkey was kept
      return;
    }
    const kelvo_keys::HotkeyId id = now->second;
    by_binding_.erase(now);
    hotkey_of_binding_.erase(binding_id);
    (void)manager_->unregister(id);
    deliver_events();
    by_id_.erase(id);
  }
  if (!before) return;
  auto id = manager_->register_hotkey(before->hotkey);
  // The old registration is already gone at this point, so a failure leaves the binding without a
  // hotkey and the log is the only sign of it.
  if (!id) {
    logger().error("Failed to restore kelvo-keys shortcut {}: {}", binding_id,
                   id.error().message());
    return;
  }
  by_binding_[binding_id] = *id;
  by_id_[*id] = {binding_id, before->shortcut};
  hotkey_of_binding_[binding_id] = before->hotkey;
}

std::expected<void, std::string> KelvoKeysState::send(Command c, const char* what) {
  // On the manager thread itself (a handler that registers), waiting would never end: serve the
  // command at once, the thread owns the engine.
  if (std::this_thread::get_id() == manager_thread_id_) return serve(c);
  // Both pointers are kept here as well as in the command, which is moved into the queue: `reply`
  // finds the command again after a timeout, and `abandoned` tells the manager thread that nobody
  // waits any more.
  auto reply = std::make_shared<Reply>();
  auto answer = reply->get_future();
  c.reply = reply;
  auto abandoned = std::make_shared<bool>(false);
  c.abandoned = abandoned;
  {
    std::lock_guard lock(channel_->mutex);
    // Read under the mutex that guards its setting: a command is either refused here or queued
    // early enough for the thread to serve it or fail it when it stops.
    if (channel_->receiver_gone)
      return std::unexpected(fmt::format("Failed to send {} command", what));
    channel_->commands.push_back(std::move(c));
  }
  channel_->ready.notify_one();
  if (answer.wait_for(context_->reply_timeout) != std::future_status::ready) {
    // A command the caller was told had failed must not take effect later: one still queued is
    // dropped, one being served is undone by the manager thread.
    std::lock_guard lock(channel_->mutex);
    // The answer may have come between the timeout and the lock. Answers to served commands are
    // given under this mutex, so the second look is final: ready means it is used as a normal
    // result, not ready means the command can be withdrawn.
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto& queue = channel_->commands;
      // Matched by the reply pointer, since several queued commands may name the same binding.
      auto queued = std::find_if(queue.begin(), queue.end(),
                                 [&](const Command& q) { return q.reply == reply; });
      if (queued != queue.end()) {
        queue.erase(queued);
      } else {
        *abandoned = true;
      }
      return std::unexpected(fmt::format("Failed to receive {} response", what));
    }
  }
  auto result = answer.get();
  // The internal text set when the thread stops is turned into the message callers also get for a
  // timeout.
  if (!result && result.error() == "manager thread stopped") {
    return std::unexpected(fmt::format("Failed to receive {} response", what));
  }
  return result;
}

std::expected<void, std::string> KelvoKeysState::register_shortcut(const std::string& binding_id,
                                                                   const std::string& shortcut) {
  return send(Command{Command::Kind::Register, binding_id, shortcut, nullptr}, "register");
}

std::expected<void, std::string> KelvoKeysState::unregister_shortcut(
    const std::string& binding_id) {
  return send(Command{Command::Kind::Unregister, binding_id, {}, nullptr}, "unregister");
}

std::expected<void, std::string> KelvoKeysState::install_recording_listener() {
  std::lock_guard lock(recording_mutex_);
  // One listener at a time: the previous one stops (its thread ends) before the next starts.
  recording_listener_.reset();
  // The callback gets its own copies of the flag and the emitter, so it does not reach into this
  // object from the listener.
  auto active = recording_active_;
  auto emit = context_->emit;
  auto listener = kelvo_keys::KeyboardListener::create(
      nullptr, context_->input_source, [active, emit](const kelvo_keys::KeyEvent& e) {
        // Drops events that arrive before start_recording_loop has set the flag or after
        // stop_recording_loop has cleared it.
        if (!active->load() || !emit) return;
        auto sent = emit("kelvo-keys-event", kelvo_keys_event_payload(e));
        if (!sent) logger().error("Failed to emit key event: {}", sent.error());
      });
  // The earlier listener was already removed, so after a failure there is none.
  if (!listener) {
    return std::unexpected(
        fmt::format("Failed to create keyboard listener: {}", listener.error().message()));
  }
  recording_listener_ = std::move(*listener);
  return {};
}

void KelvoKeysState::drop_recording_listener() {
  std::lock_guard lock(recording_mutex_);
  recording_listener_.reset();
}

void KelvoKeysState::set_recording_binding_id(std::optional<std::string> id) {
  std::lock_guard lock(recording_mutex_);
  recording_binding_id_ = std::move(id);
}

void KelvoKeysState::start_recording_loop() {
  recording_active_->store(true);
}

void KelvoKeysState::stop_recording_loop() {
  recording_active_->store(false);
  logger().debug("Recording loop ended");
}

std::expected<void, std::string> KelvoKeysState::start_recording(const std::string& binding_id) {
  if (recording_active_->load()) return std::unexpected(std::string("Already recording"));
  // The listener is installed before the flag is set. If that fails, the flag is still false and a
  // later attempt is not refused as already recording.
  if (auto installed = install_recording_listener(); !installed) return installed;
  set_recording_binding_id(binding_id);
  start_recording_loop();
  logger().debug("Started kelvo-keys recording mode");
  return {};
}

std::expected<void, std::string> KelvoKeysState::stop_recording() {
  // The flag goes first, so later key events are dropped while the listener is being removed.
  // Stopping when nothing is recording succeeds as well.
  stop_recording_loop();
  drop_recording_listener();
  set_recording_binding_id(std::nullopt);
  logger().debug("Stopped kelvo-keys recording mode");
  return {};
}

// May be called more than once, and the destructor relies on that: a thread that has stopped gets
// no further command, and one already joined is not joined again. Commands queued ahead of the
// Shutdown are still served, because the queue keeps its order.
void KelvoKeysState::shutdown() {
  recording_active_->store(false);
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_gone) channel_->commands.push_back(Command{Command::Kind::Shutdown});
  }
  channel_->ready.notify_one();
  {
    std::lock_guard lock(thread_mutex_);
    // A thread cannot join itself, so a call from a handler on the manager thread leaves out the
    // wait.
    if (manager_thread_.joinable() && std::this_thread::get_id() != manager_thread_id_) {
      manager_thread_.join();
    }
  }
  std::lock_guard lock(recording_mutex_);
  recording_listener_.reset();
  recording_binding_id_.reset();
}

KelvoKeysBackend::KelvoKeysBackend(KelvoKeysContext context)
    : context_(std::make_shared<KelvoKeysContext>(std::move(context))) {}

KelvoKeysBackend::~KelvoKeysBackend() {
  std::shared_ptr<KelvoKeysState> state;
  {
    // The state is taken out under the lock but shut down after it. shutdown waits for the manager
    // thread, and a handler there that called try_state would need this mutex.
    std::lock_guard lock(mutex_);
    state = std::move(state_);
  }
  if (state) state->shutdown();
}

// The returned pointer keeps the state alive for the caller even if the backend lets go of it
// meanwhile.
std::shared_ptr<KelvoKeysState> KelvoKeysBackend::try_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::expected<void, std::string> KelvoKeysBackend::init() {
  if (try_state()) {
    logger().info("kelvo-keys shortcuts initialized");
    return {};
  }
  auto state = std::shared_ptr<KelvoKeysState>(new KelvoKeysState(context_));
  if (auto started = state->start(); !started) {
    state->shutdown();
    return started;  // nothing registered: the next call tries again
  }
  auto settings = context_->load_settings ? context_->load_settings() : ShortcutSettings{};
  // Runs before the state is published, so whoever gets it from try_state finds these
  // registrations already attempted. A shortcut that fails is logged and init still succeeds.
  for (const auto& b : settings.startup_bindings()) {
    if (auto r = state->register_shortcut(b.id, b.current_binding); !r) {
      logger().error("Failed to register kelvo-keys shortcut {} during init: {}", b.id, r.error());
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (state_) {
      state->shutdown();  // another start won the race; its registrations stand
    } else {
      state_ = state;
    }
  }
  logger().info("kelvo-keys shortcuts initialized");
  return {};
}

std::expected<void, std::string> KelvoKeysBackend::start_kelvo_keys_recording(
    const std::string& binding_id) {
  auto settings = context_->load_settings ? context_->load_settings() : ShortcutSettings{};
  // The setting is read afresh on each call and tested before the state, so the caller can tell an
  // implementation that is not selected from one that is selected but not started.
  if (!settings.kelvo_keys) {
    return std::unexpected(std::string("kelvo-keys is not the active keyboard implementation"));
  }
  auto state = try_state();
  if (!state) return std::unexpected(std::string("KelvoKeysState not initialized"));
  return state->start_recording(binding_id);
}

std::expected<void, std::string> KelvoKeysBackend::stop_kelvo_keys_recording() {
  auto settings = context_->load_settings ? context_->load_settings() : ShortcutSettings{};
  if (!settings.kelvo_keys) {
    return std::unexpected(std::string("kelvo-keys is not the active keyboard implementation"));
  }
  auto state = try_state();
  if (!state) return std::unexpected(std::string("KelvoKeysState not initialized"));
  return state->stop_recording();
}

}  // namespace velmo_app_lib::shortcut
