// Fakes for the paste step: a virtual clock whose timers run when the test advances it, an input
// simulator that records what it is told, and selections kept in memory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "platform/input_simulator.h"

namespace velmo_test {

using namespace std::chrono_literals;

class VirtualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const { return now_; }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - TimePoint{});
  }
  velmo_app_lib::platform::Timer timer() {
    return [this](std::chrono::milliseconds d, std::function<void()> fn) {
      queue_.emplace(std::make_pair(now_ + d, seq_++), std::move(fn));
    };
  }
  std::function<TimePoint()> clock() {
    return [this] { return now_; };
  }
  // Runs every timer due within `d`, in time order, then moves the clock to the end.
  void advance(std::chrono::milliseconds d) {
    const TimePoint end = now_ + d;
    while (!queue_.empty() && queue_.begin()->first.first <= end) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
    now_ = end;
  }
  // Runs timers until none is left (at most `limit` of them).
  void run_all(int limit = 10000) {
    while (!queue_.empty() && limit-- > 0) {
      auto node = queue_.extract(queue_.begin());
      now_ = node.key().first;
      node.mapped()();
    }
  }
  bool idle() const { return queue_.empty(); }

 private:
  TimePoint now_{};
  std::uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> queue_;
};

// Records "press Control", "release V", "type <text>", "release held", "restore held" with the
// virtual time of each; a step named in `fail` fails with "boom".
class FakeSimulator final : public velmo_app_lib::platform::InputSimulator {
 public:
  explicit FakeSimulator(const VirtualClock* clock = nullptr) : clock_(clock) {}

  velmo_app_lib::platform::SimResult press(velmo_app_lib::platform::SimKey key) override {
    return step("press " + std::string(velmo_app_lib::platform::sim_key_name(key)));
  }
  velmo_app_lib::platform::SimResult release(velmo_app_lib::platform::SimKey key) override {
    return step("release " + std::string(velmo_app_lib::platform::sim_key_name(key)));
  }
  velmo_app_lib::platform::HeldModifiers release_held_modifiers() override {
    if (!held.empty()) record("release held");
    return {held};
  }
  void restore_held_modifiers(const velmo_app_lib::platform::HeldModifiers& h) override {
    if (!h.keycodes.empty()) record("restore held");
  }
  void type_text(std::string text, const velmo_app_lib::platform::Timer& timer,
                 std::function<void(velmo_app_lib::platform::SimResult)> done) override {
    auto r = step("type " + text);
    timer(std::chrono::milliseconds(0), [done, r] { done(r); });
  }

  std::vector<std::string> events;
  std::vector<std::chrono::milliseconds> times;
  std::set<std::string> fail;
  std::vector<unsigned> held;  // modifiers the "user" holds

 private:
  void record(std::string e) {
    events.push_back(std::move(e));
    times.push_back(clock_ ? clock_->elapsed() : std::chrono::milliseconds(0));
  }
  velmo_app_lib::platform::SimResult step(std::string e) {
    const bool failing = fail.contains(e);
    record(std::move(e));
    if (failing) return std::unexpected(std::string("boom"));
    return {};
  }
  const VirtualClock* clock_;
};

// Two selections in memory. A "requester" fetches our text with request(); another program
// takes a selection with take_by_other().
class FakeSelections final : public velmo_app_lib::clipboard::SelectionAccess {
 public:
  using Content = desktop::clipboard::Content;
  using Selection = desktop::clipboard::Selection;

  void read(Selection s, std::function<void(Content)> done) override {
    reads.push_back(s);
    done(slot(s).content);
  }
  std::expected<std::uint64_t, std::string> offer_text(Selection s, std::string text,
                                                       std::function<void()> served) override {
    if (refuse_offers) return std::unexpected(std::string("refused"));
    auto& sl = slot(s);
    sl.content = text_content(text);
    sl.owner = next_++;
    sl.served = std::move(served);
    return sl.owner;
  }
  bool offer_again(Selection s, std::uint64_t ownership, Content content) override {
    auto& sl = slot(s);
    if (sl.owner != ownership) return false;
    sl.content = std::move(content);
    sl.owner = next_++;
    sl.served = nullptr;
    restores.push_back(s);
    return true;
  }

  static Content text_content(const std::string& text) {
    Content c;
    c.targets.push_back({"UTF8_STRING", "UTF8_STRING", 8, {text.begin(), text.end()}});
    return c;
  }
  // The text a requester gets now (and the owner is told it was served).
  std::string request(Selection s) {
    auto& sl = slot(s);
    if (sl.served) sl.served();
    return sl.content.text();
  }
  void take_by_other(Selection s, Content c) {
    auto& sl = slot(s);
    sl.content = std::move(c);
    sl.owner = 0;
    sl.served = nullptr;
  }
  const Content& content(Selection s) { return slot(s).content; }
  void set_content(Selection s, Content c) { take_by_other(s, std::move(c)); }

  bool refuse_offers = false;
  std::vector<Selection> reads;
  std::vector<Selection> restores;

 private:
  struct Slot {
    Content content;
    std::uint64_t owner = 0;
    std::function<void()> served;
  };
  Slot& slot(Selection s) { return s == Selection::Clipboard ? clipboard_ : primary_; }
  Slot clipboard_, primary_;
  std::uint64_t next_ = 1;
};

}  // namespace velmo_test
