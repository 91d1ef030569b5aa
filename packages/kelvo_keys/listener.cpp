// The listener thread: tracks the held modifiers, turns the platform's transitions into KeyEvents
// and decides which held-back key presses are consumed.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>

#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys {

// Carries events from the listener thread to the receivers. `mutex` guards both `events` and
// `closed`, which are the two things a waiting receiver tests.
struct KeyboardListener::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<KeyEvent> events;
  bool closed = false;

  void push(const KeyEvent& e) {
    {
      std::lock_guard lock(mutex);
      events.push_back(e);
    }
    // The lock is released first, so the woken receiver does not block on it at once. One event
    // can satisfy one receiver, so one is woken, while close() has to release them all.
    ready.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
};

namespace {

// How often the held modifiers are checked against the server while some are thought held: a
// release can be missed (a grab elsewhere, a focus change). With none held the listener sleeps
// until input or a wake-up comes.
constexpr auto kResyncInterval = std::chrono::milliseconds(250);

}  // namespace

KeyboardListener::KeyboardListener(SharedBlockingHotkeys blocking, InputSourceFactory factory,
                                   EventCallback on_event)
    : queue_(std::make_shared<Queue>()),
      on_event_(std::move(on_event)),
      blocking_(std::move(blocking)) {
  thread_ =
      std::thread([this, factory = std::move(factory)]() mutable { run(std::move(factory)); });
}

std::expected<std::unique_ptr<KeyboardListener>, HotkeyError> KeyboardListener::create(
    SharedBlockingHotkeys blocking, InputSourceFactory factory, EventCallback on_event) {
  std::unique_ptr<KeyboardListener> l;
  try {
    l.reset(new KeyboardListener(std::move(blocking), std::move(factory), std::move(on_event)));
  } catch (const std::system_error& e) {
    return std::unexpected(HotkeyError{HotkeyError::Kind::ListenerFailed, e.what()});
  }
  // Wait for the platform source to connect, so that a failure reaches the caller.
  std::unique_lock lock(l->start_mutex_);
  // started_ stays empty until run() reports, so this also works when the thread gets there first.
  // `l` is declared before `lock`, so on failure the mutex is unlocked before the destructor joins
  // the thread and frees it.
  l->started_cv_.wait(lock, [&] { return l->started_.has_value(); });
  if (!*l->started_) {
    return std::unexpected(HotkeyError{HotkeyError::Kind::ListenerFailed, l->started_->error()});
  }
  return l;
}

KeyboardListener::~KeyboardListener() {
  // The flag goes down before the wake-up, or the loop could wake, find it still set and go back
  // to sleep. source_mutex_ keeps run() from destroying the source while wake() is running on it.
  running_.store(false);
  {
    std::lock_guard lock(source_mutex_);
    if (source_ != nullptr) source_->wake();
  }
  if (thread_.joinable()) thread_.join();
}

void KeyboardListener::close() {
  queue_->close();
}

KeyboardListener::Receive KeyboardListener::recv(KeyEvent& out) {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] { return !queue_->events.empty() || queue_->closed; });
  if (queue_->closed) return Receive::Closed;
  out = queue_->events.front();
  queue_->events.pop_front();
  return Receive::Event;
}

std::optional<KeyEvent> KeyboardListener::try_recv() {
  std::lock_guard lock(queue_->mutex);
  if (queue_->events.empty()) return std::nullopt;
  KeyEvent e = queue_->events.front();
  queue_->events.pop_front();
  return e;
}

KeyboardListener::Receive KeyboardListener::recv_until(
    std::chrono::steady_clock::time_point deadline, KeyEvent& out) {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait_until(lock, deadline,
                           [&] { return !queue_->events.empty() || queue_->closed; });
  // Looking at the queue first returns an event that arrived right at the deadline, and lets
  // events queued before a close be taken out.
  if (!queue_->events.empty()) {
    out = queue_->events.front();
    queue_->events.pop_front();
    return Receive::Event;
  }
  return queue_->closed ? Receive::Closed : Receive::Timeout;
}

void KeyboardListener::run(InputSourceFactory factory) {
  pthread_setname_np(pthread_self(), "key-listener");
  auto report_start = [&](std::expected<void, std::string> result) {
    std::lock_guard lock(start_mutex_);
    started_ = std::move(result);
    started_cv_.notify_all();
  };
  std::unique_ptr<InputSource> source = factory ? factory() : nullptr;
  if (!source) {
    std::fprintf(stderr, "Failed to install keyboard hook: no input source\n");
    queue_->close();
    report_start(std::unexpected(std::string("no input source")));
    return;
  }
  if (auto started = source->start(); !started) {
    std::fprintf(stderr, "Failed to install keyboard hook: %s\n", started.error().c_str());
    queue_->close();
    report_start(std::unexpected(started.error()));
    return;
  }
  {
    std::lock_guard lock(source_mutex_);
    source_ = source.get();
  }
  InputSource* raw_source = source.get();
  if (blocking_) {
    std::lock_guard lock(blocking_->mutex);
    // The lambda holds a bare pointer, so it is cleared under the same mutex before the source is
    // destroyed at the end of run().
    blocking_->wake_listener = [raw_source] { raw_source->wake(); };
  }
  report_start({});

  Modifiers held = 0;
  BlockingHotkeys* blocking = blocking_.get();
  // Starts at the largest value so that the first pass sees a difference and installs the hotkeys
  // that are already registered.
  std::uint64_t seen_generation = ~std::uint64_t{0};
  auto last_resync = std::chrono::steady_clock::now();

  auto emit = [&](const KeyEvent& e) {
    // With a callback, events go straight to it on this thread and nothing is queued, so a slow
    // callback delays the next input.
    if (on_event_) {
      on_event_(e);
    } else {
      queue_->push(e);
    }
  };
  InputHandlers handlers;
  handlers.on_input = [&](const RawInput& in) {
    switch (in.kind) {
      case RawInput::Kind::Modifier: {
        Modifiers next = in.down ? (held | in.modifier) : (held & ~in.modifier);
        if (next == held) return;  // repeat of a held modifier, or one held before we started
        held = next;
        emit(KeyEvent{in.modifier, held, in.down, std::nullopt});
        return;
      }
      case RawInput::Kind::Key:
        emit(KeyEvent{std::nullopt, held, in.down, in.key});
        return;
      case RawInput::Kind::Button:
        // Left and right clicks count only with a modifier held.
        if ((in.key == Key::MouseLeft || in.key == Key::MouseRight) && held == 0) return;
        emit(KeyEvent{std::nullopt, held, in.down, in.key});
        return;
    }
  };
  handlers.consume_press = [&](Key key) { return should_block(blocking, held, key); };

  while (running_.load()) {
    if (blocking != nullptr && blocking->generation.load() != seen_generation) {
      std::vector<Hotkey> snapshot;
      {
        // Generation and hotkeys are read under one lock so that they belong together, and the
        // copy lets set_blocking() talk to the server after the lock is released.
        std::lock_guard lock(blocking->mutex);
        seen_generation = blocking->generation.load();
        snapshot.assign(blocking->hotkeys.begin(), blocking->hotkeys.end());
      }
      source->set_blocking(snapshot);
    }
    if (!running_.load()) break;
    std::optional<std::chrono::milliseconds> timeout;
    if (held != 0) {
      // Rounding up matters: with 0.4 ms left, rounding down would give a timeout of 0 and spin
      // until the interval is over. An overdue check gives a negative value, raised to 0 because
      // the X11 source passes it to poll(), where a negative timeout waits for ever.
      auto due = last_resync + kResyncInterval - std::chrono::steady_clock::now();
      timeout =
          std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(due));
    }
    source->pump(timeout, handlers);

    auto now = std::chrono::steady_clock::now();
    if (held != 0 && now - last_resync >= kResyncInterval) {
      last_resync = now;
      if (auto actual = source->held_modifiers()) {
        // Report the releases that never arrived, one modifier at a time.
        Modifiers missed = held & ~*actual;
        // With held 0b0110 and actual 0b0010, missed is 0b0100: the first two bits are passed over
        // and the third is reported as released. Clearing each reported bit ends the loop.
        // Modifiers the server has but `held` lacks are left alone.
        for (Modifiers bit = 1; missed != 0; bit <<= 1) {
          if (missed & bit) {
            // Going through on_input keeps `held` and the emitted event in step. Key::A only fills
            // the field, which the modifier branch does not read.
            handlers.on_input(RawInput{RawInput::Kind::Modifier, bit, Key::A, false});
            missed &= ~bit;
          }
        }
      }
    }
  }
  if (blocking_) {
    std::lock_guard lock(blocking_->mutex);
    blocking_->wake_listener = nullptr;
  }
  {
    std::lock_guard lock(source_mutex_);
    source_ = nullptr;
  }
  source.reset();  // removes the grabs and closes the connection
  queue_->close();
}

}  // namespace kelvo_keys
