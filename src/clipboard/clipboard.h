// The paste methods: the clipboard with a key chord, typed text, an external program, and the
// auto-submit keys. The clipboard paste runs on the main loop as a chain of timers, so the
// program that receives the chord can fetch the text from us while the chain waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/clipboard/clipboard.h"
#include "platform/input_simulator.h"
#include "settings/settings.h"

namespace velmo_app_lib::clipboard {

using desktop::clipboard::Content;
using desktop::clipboard::Selection;
using Outcome = std::expected<void, std::string>;
using Done = std::function<void(Outcome)>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The selections as the paste uses them: the desktop's in the program, a fake in tests.
class SelectionAccess {
 public:
  virtual ~SelectionAccess() = default;
  // Everything the owner offers; `done` runs once, also when the owner does not answer.
  virtual void read(Selection selection, std::function<void(Content)> done) = 0;
  // Takes the selection with `text`; `served` runs whenever a requester gets it. Returns the
  // ownership, for offer_again.
  virtual std::expected<std::uint64_t, std::string> offer_text(Selection selection,
                                                               std::string text,
                                                               std::function<void()> served) = 0;
  // Puts saved content back while `ownership` is still current; false otherwise.
  virtual bool offer_again(Selection selection, std::uint64_t ownership, Content content) = 0;
};

// The desktop's selections (main thread only).
std::shared_ptr<SelectionAccess> desktop_selections();

// What a clipboard paste works with; everything is used on the main thread.
struct PasteTools {
  platform::InputSimulator& simulator;
  SelectionAccess& selections;
  platform::Timer timer;
  Clock now;
};

// Timing of the chord and of the restore.
inline constexpr std::chrono::milliseconds kChordHold{100};
inline constexpr std::chrono::milliseconds kRestoreAfterChord{150};
inline constexpr std::chrono::milliseconds kRestoreAfterServe{50};
inline constexpr std::chrono::milliseconds kRestoreUnserved{1000};

// Puts `text` on the clipboard (and on PRIMARY for shift_insert), waits `delay_ms`, sends the
// method's chord and, once the receiver has fetched the text, puts the earlier content back
// whole. Modifiers it pressed are released also when a step fails; a failed step leaves the
// text on the clipboard. When the earlier content of a selection could not be read whole, no
// selection is taken and the text is typed instead. `done` runs once.
void paste_via_clipboard(const PasteTools& tools, std::string text, settings::PasteMethod method,
                         std::uint64_t delay_ms, Done done);

// The submit chord, without pauses; keys pressed are released also when a step fails.
Outcome send_auto_submit_key(platform::InputSimulator& simulator, settings::AutoSubmitKey key);

}  // namespace velmo_app_lib::clipboard
