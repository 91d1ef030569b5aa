/*
 * Pastes text by taking the selections, sending a key chord and later giving the selections their
 * earlier content back. paste_via_clipboard first reads that content; offer_and_send then takes
 * the selections, send_paste_chord sends the keys after the delay, and restore_when_fetched checks
 * on a timer when to put the content back. If a read was not whole, type_instead types the text
 * and touches no selection. The steps share one ClipboardPaste, kept alive by the callbacks that
 * hold it. send_auto_submit_key uses the same run_chord, but without a pause.
 */
#include "clipboard/clipboard.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "desktop/log/log.h"

namespace velmo_app_lib::clipboard {
namespace {

constinit desktop::log::Target logger{"velmo_app_lib::clipboard"};

using platform::SimKey;
using std::chrono::milliseconds;

// How long the earlier owner of a selection may take to hand its content over.
constexpr milliseconds kReadLimit{500};

class DesktopSelections final : public SelectionAccess {
 public:
  void read(Selection selection, std::function<void(Content)> done) override {
    desktop::clipboard::read(selection, kReadLimit, std::move(done));
  }
  std::expected<std::uint64_t, std::string> offer_text(Selection selection, std::string text,
                                                       std::function<void()> served) override {
    return desktop::clipboard::offer_text(selection, std::move(text), std::move(served));
  }
  bool offer_again(Selection selection, std::uint64_t ownership, Content content) override {
    return desktop::clipboard::offer_again(selection, ownership, std::move(content));
  }
};

// A key with its error texts, which are format strings with one placeholder for the cause. The
// views do not own their text, so they must refer to literals.
struct ChordKey {
  SimKey key;
  std::string_view press_error;
  std::string_view release_error;
};

std::string step_error(std::string_view text, const std::string& cause) {
  return fmt::format(fmt::runtime(text), cause);
}

// Presses the modifiers in order, presses and releases the main key, then (after `hold`, when
// given) releases the modifiers in reverse. A failure releases every modifier still down and
// reports the first error; the user's own held modifiers are out of the way meanwhile.
void run_chord(platform::InputSimulator& sim, std::vector<ChordKey> modifiers, ChordKey main,
               const std::function<void(std::function<void()>)>& hold, Done done) {
  // Shared with the release step, which may run from a timer after run_chord has returned. The
  // simulator is held by reference and must live until then.
  struct State {
    platform::InputSimulator& sim;
    std::vector<ChordKey> modifiers;
    // The number of modifiers, from the front of the list, that are still down.
    std::size_t pressed = 0;
    platform::HeldModifiers held;
    Done done;
    void release_pressed() {
      while (pressed > 0)
        (void)sim.release(modifiers[--pressed].key);
    }
    // The chord's own modifiers go up before the user's are restored; in the other order,
    // releasing Control could undo a Control the user is still holding.
    void finish(Outcome outcome) {
      release_pressed();
      sim.restore_held_modifiers(held);
      auto fn = std::move(done);
      fn(std::move(outcome));
    }
  };
  auto s = std::make_shared<State>(State{sim, std::move(modifiers), 0, {}, std::move(done)});
  s->held = sim.release_held_modifiers();
  for (const auto& m : s->modifiers) {
    if (auto r = sim.press(m.key); !r)
      return s->finish(std::unexpected(step_error(m.press_error, r.error())));
    // Counted only after a successful press, so that cleaning up never releases a key that did not
    // go down.
    ++s->pressed;
  }
  if (auto r = sim.press(main.key); !r) {
    return s->finish(std::unexpected(step_error(main.press_error, r.error())));
  }
  if (auto r = sim.release(main.key); !r) {
    return s->finish(std::unexpected(step_error(main.release_error, r.error())));
  }
  auto release = [s] {
    while (s->pressed > 0) {
      const ChordKey& m = s->modifiers[s->pressed - 1];
      // Lowered before the release is tried, so finish() does not try a failed key again but still
      // releases those below it. If Shift fails in control+shift, Control is still released.
      --s->pressed;
      if (auto r = s->sim.release(m.key); !r) {
        return s->finish(std::unexpected(step_error(m.release_error, r.error())));
      }
    }
    s->finish({});
  };
  // With `hold` the modifiers stay down until it runs the step, and `done` may come after this
  // function returns. Without it `done` has run by the time run_chord returns.
  if (hold) {
    hold(std::move(release));
  } else {
    release();
  }
}

constexpr ChordKey kControl{SimKey::Control, "Failed to press modifier key: {}",
                            "Failed to release modifier key: {}"};
constexpr ChordKey kShift{SimKey::Shift, "Failed to press Shift key: {}",
                          "Failed to release Shift key: {}"};
constexpr ChordKey kV{SimKey::V, "Failed to click V key: {}", "Failed to click V key: {}"};
constexpr ChordKey kInsert{SimKey::Insert, "Failed to click Insert key: {}",
                           "Failed to click Insert key: {}"};

// The state of one paste. The copied `tools` still refers to the caller's simulator and
// selections, which must outlive the whole chain.
struct ClipboardPaste {
  PasteTools tools;
  std::string text;
  struct Owned {
    Selection selection;
    Content earlier;
    // Returned by offer_text and needed by offer_again to tell whether the selection is still
    // ours.
    std::uint64_t ownership = 0;
  };
  std::vector<Owned> owned;
  std::size_t read_count = 0;
  bool chord_sent = false;
  // Empty until a request arrives after chord_sent is set; earlier requests do not show that the
  // receiver has the text.
  std::optional<std::chrono::steady_clock::time_point> last_serve;
  // The time at which the chord's modifiers were released, from which the restore limits are
  // counted.
  std::chrono::steady_clock::time_point released_at{};
  bool finished = false;
  Done done;
};
using PasteRef = std::shared_ptr<ClipboardPaste>;

void restore_when_fetched(const PasteRef& p);

void schedule_restore_check(const PasteRef& p, milliseconds delay) {
  p->tools.timer(delay, [p] { restore_when_fetched(p); });
}

// The earlier content goes back once the receiver has had the text for a moment: 150 ms after
// the chord at the earliest and 50 ms after the last request, and 1 s after the chord at the
// latest (nobody asked, or a program keeps asking).
void restore_when_fetched(const PasteRef& p) {
  if (p->finished) return;
  const auto now = p->tools.now();
  const auto since_chord = std::chrono::duration_cast<milliseconds>(now - p->released_at);
  if (since_chord < kRestoreUnserved) {
    // With no request yet, looks again in 50 ms or at the one-second limit, whichever is sooner. A
    // request 20 ms ago leaves min(30, 850) = 30 ms to wait at the 150 ms check; one 90 ms ago
    // restores at once.
    auto wait = std::min(kRestoreAfterServe, kRestoreUnserved - since_chord);
    if (p->last_serve) {
      const auto since_serve = std::chrono::duration_cast<milliseconds>(now - *p->last_serve);
      if (since_serve < kRestoreAfterServe) {
        wait = std::min(kRestoreAfterServe - since_serve, kRestoreUnserved - since_chord);
      } else {
        wait = milliseconds(0);
      }
    }
    if (wait > milliseconds(0)) return schedule_restore_check(p, wait);
  }
  p->finished = true;
  // The result is ignored on purpose: a refusal means that the ownership is no longer current, and
  // the newer content must stay.
  for (auto& o : p->owned) {
    (void)p->tools.selections.offer_again(o.selection, o.ownership, std::move(o.earlier));
  }
  auto fn = std::move(p->done);
  fn({});
}

std::vector<ChordKey> chord_modifiers(settings::PasteMethod method) {
  switch (method) {
    case settings::PasteMethod::CtrlV:
      return {kControl};
    case settings::PasteMethod::ShiftInsert:
      return {kShift};
    // Reached only for control+shift+V, as paste_via_clipboard has turned the other methods away.
    default:
      return {kControl, kShift};
  }
}

void send_paste_chord(const PasteRef& p, settings::PasteMethod method) {
  // Set before the first key press, so that a request arriving while the chord is still held
  // counts as the receiver's.
  p->chord_sent = true;
  const ChordKey main = method == settings::PasteMethod::ShiftInsert ? kInsert : kV;
  // Waits on a timer instead of sleeping, which leaves the main loop free to serve the text while
  // the modifiers are down.
  auto hold = [p](std::function<void()> release) {
    p->tools.timer(kChordHold, std::move(release));
  };
  run_chord(p->tools.simulator, chord_modifiers(method), main, hold, [p](Outcome r) {
    // A failed chord schedules no restore, so the text stays on the clipboard for the user to
    // paste by hand.
    if (!r) {
      p->finished = true;
      auto fn = std::move(p->done);
      return fn(std::move(r));
    }
    p->released_at = p->tools.now();
    schedule_restore_check(p, kRestoreAfterChord);
  });
}

void offer_and_send(const PasteRef& p, settings::PasteMethod method, std::uint64_t delay_ms) {
  for (auto& o : p->owned) {
    // A weak reference, so that a callback kept by the selection does not keep the finished paste
    // and its saved content in memory.
    auto served = [weak = std::weak_ptr<ClipboardPaste>(p)] {
      if (auto q = weak.lock(); q && q->chord_sent) q->last_serve = q->tools.now();
    };
    auto taken = p->tools.selections.offer_text(o.selection, p->text, served);
    if (!taken) {
      auto fn = std::move(p->done);
      return fn(std::unexpected(fmt::format("Failed to write to clipboard: {}", taken.error())));
    }
    o.ownership = *taken;
  }
  p->tools.timer(milliseconds(delay_ms), [p, method] { send_paste_chord(p, method); });
}

// Taking a selection makes its owner drop what it holds: content that could not be read whole
// cannot be put back, so the selections are left as they are and the text is typed.
void type_instead(const PasteRef& p) {
  logger().warn("The earlier clipboard content could not be read in time; typing the text");
  // Modifiers the user holds would turn typed letters into shortcuts. They are released first and
  // kept in shared storage until the typing reports its end, then restored on success and on
  // failure alike.
  auto held =
      std::make_shared<platform::HeldModifiers>(p->tools.simulator.release_held_modifiers());
  p->tools.simulator.type_text(p->text, p->tools.timer, [p, held](Outcome r) {
    p->tools.simulator.restore_held_modifiers(*held);
    p->finished = true;
    auto fn = std::move(p->done);
    if (!r) return fn(std::unexpected(fmt::format("Failed to send text directly: {}", r.error())));
    fn({});
  });
}

}  // namespace

std::shared_ptr<SelectionAccess> desktop_selections() {
  return std::make_shared<DesktopSelections>();
}

void paste_via_clipboard(const PasteTools& tools, std::string text, settings::PasteMethod method,
                         std::uint64_t delay_ms, Done done) {
  using settings::PasteMethod;
  if (method != PasteMethod::CtrlV && method != PasteMethod::ShiftInsert &&
      method != PasteMethod::CtrlShiftV) {
    return done(std::unexpected(std::string("Invalid paste method for clipboard paste")));
  }
  auto p = std::make_shared<ClipboardPaste>(ClipboardPaste{tools, std::move(text)});
  p->done = std::move(done);
  p->owned.push_back({Selection::Clipboard, {}, 0});
  // xterm and other X programs paste PRIMARY on shift+Insert.
  if (method == PasteMethod::ShiftInsert) p->owned.push_back({Selection::Primary, {}, 0});
  // `owned` is complete before the first read, so even an answer given inside read() is compared
  // with the full count. For shift+Insert the first answer stops at 1 < 2 and the second goes on.
  for (std::size_t i = 0; i < p->owned.size(); ++i) {
    tools.selections.read(p->owned[i].selection, [p, i, method, delay_ms](Content earlier) {
      p->owned[i].earlier = std::move(earlier);
      if (++p->read_count < p->owned.size()) return;
      for (const auto& o : p->owned) {
        if (!o.earlier.whole) return type_instead(p);
      }
      offer_and_send(p, method, delay_ms);
    });
  }
}

Outcome send_auto_submit_key(platform::InputSimulator& simulator, settings::AutoSubmitKey key) {
  static constexpr ChordKey kReturn{SimKey::Return, "Failed to press Return key: {}",
                                    "Failed to release Return key: {}"};
  std::vector<ChordKey> modifiers;
  if (key == settings::AutoSubmitKey::CtrlEnter) {
    modifiers.push_back(
        {SimKey::Control, "Failed to press Control key: {}", "Failed to release Control key: {}"});
  } else if (key == settings::AutoSubmitKey::CmdEnter) {
    modifiers.push_back(
        {SimKey::Meta, "Failed to press Meta/Cmd key: {}", "Failed to release Meta/Cmd key: {}"});
  }
  // Capturing `out` by reference works because a null `hold` makes run_chord call back before it
  // returns. Keys other than the two above send a plain Return.
  Outcome out;
  run_chord(simulator, std::move(modifiers), kReturn, nullptr, [&out](Outcome r) { out = r; });
  return out;
}

}  // namespace velmo_app_lib::clipboard
