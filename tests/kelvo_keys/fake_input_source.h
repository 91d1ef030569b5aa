// A scripted input source: tests queue transitions, the listener thread takes them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "kelvo_keys/kelvo_keys.h"

namespace kelvo_keys::testing {

struct FakeInput {
  std::mutex mutex;
  std::condition_variable changed;
  struct Item {
    RawInput input;
    bool held_back = false;  // a grabbed press: the listener is asked whether to consume it
  };
  // One queue per source: every source sees every transition, as every X client does.
  std::vector<std::shared_ptr<std::deque<Item>>> queues;
  std::vector<bool> decisions;           // answers to held-back presses, in order
  std::vector<Hotkey> blocking;          // the last blocking set handed to the source
  std::optional<Modifiers> server_held;  // what held_modifiers() answers
  std::string start_error;               // non-empty: start() fails
  int pumped = 0;

  void key(Key k, bool down, bool held_back = false) {
    push({RawInput{RawInput::Kind::Key, 0, k, down}, held_back});
  }
  void modifier(Modifiers bit, bool down) {
    push({RawInput{RawInput::Kind::Modifier, bit, Key::A, down}});
  }
  void button(Key k, bool down) { push({RawInput{RawInput::Kind::Button, 0, k, down}}); }
  void push(Item item) {
    std::lock_guard lock(mutex);
    for (auto& q : queues)
      q->push_back(item);
    changed.notify_all();
  }
  bool all_taken() const {
    for (const auto& q : queues) {
      if (!q->empty()) return false;
    }
    return true;
  }
  // Waits until the listener has taken everything queued so far and gone round its loop once
  // more (a poke ends its wait, as a wake-up would).
  void drain() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return all_taken() && pumped > 0; });
    int seen = pumped;
    poke = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return pumped > seen; });
  }
  bool poke = false;  // ends every source's current wait once
};

class FakeInputSource final : public InputSource {
 public:
  explicit FakeInputSource(std::shared_ptr<FakeInput> in) : in_(std::move(in)) {
    std::lock_guard lock(in_->mutex);
    in_->queues.push_back(queue_);
  }
  ~FakeInputSource() override {
    std::lock_guard lock(in_->mutex);
    std::erase(in_->queues, queue_);
  }
  std::expected<void, std::string> start() override {
    if (!in_->start_error.empty()) return std::unexpected(in_->start_error);
    return {};
  }
  // Sleeps like the real source: until input, a wake-up, a poke or the timeout.
  void pump(std::optional<std::chrono::milliseconds> timeout, const InputHandlers& h) override {
    std::unique_lock lock(in_->mutex);
    auto ready = [&] { return !queue_->empty() || woken_ || in_->poke; };
    if (timeout) {
      in_->changed.wait_for(lock, *timeout, ready);
    } else {
      in_->changed.wait(lock, ready);
    }
    woken_ = false;
    in_->poke = false;
    while (!queue_->empty()) {
      auto item = queue_->front();
      queue_->pop_front();
      lock.unlock();
      if (item.held_back) {
        bool consume = h.consume_press(item.input.key);
        std::lock_guard relock(in_->mutex);
        in_->decisions.push_back(consume);
      }
      h.on_input(item.input);
      lock.lock();
    }
    ++in_->pumped;
    in_->changed.notify_all();
  }
  void wake() override {
    std::lock_guard lock(in_->mutex);
    woken_ = true;
    in_->changed.notify_all();
  }
  void set_blocking(const std::vector<Hotkey>& hotkeys) override {
    std::lock_guard lock(in_->mutex);
    in_->blocking = hotkeys;
  }
  std::optional<Modifiers> held_modifiers() override {
    std::lock_guard lock(in_->mutex);
    return in_->server_held;
  }

 private:
  std::shared_ptr<FakeInput> in_;
  std::shared_ptr<std::deque<FakeInput::Item>> queue_ =
      std::make_shared<std::deque<FakeInput::Item>>();
  bool woken_ = false;  // guarded by in_->mutex
};

inline InputSourceFactory fake_factory(std::shared_ptr<FakeInput> in) {
  return [in] { return std::make_unique<FakeInputSource>(in); };
}

}  // namespace kelvo_keys::testing
