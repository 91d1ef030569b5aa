// Simulated keyboard input for the focused application: named keys pressed and released, and
// text typed as characters. The X11 implementation sends XTest events on a connection it is
// given (the clipboard owner's, so key events and selection changes reach the server in order);
// it must be used on the thread that owns that connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmo_app_lib::platform {

// The keys of the paste chords and the submit keys. Meta is the Super ("Windows") key.
enum class SimKey { Control, Shift, Return, Meta, V, Insert };

// "Control", "Shift", "Return", "Meta", "V", "Insert".
std::string_view sim_key_name(SimKey key);

using SimResult = std::expected<void, std::string>;

// Runs `fn` once after `delay` on the caller's event loop (the main loop in the program).
using Timer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;

// Modifier keys the user held when they were released; given back to restore them.
struct HeldModifiers {
  std::vector<unsigned> keycodes;
};

class InputSimulator {
 public:
  virtual ~InputSimulator() = default;

  virtual SimResult press(SimKey key) = 0;
  virtual SimResult release(SimKey key) = 0;

  // Held modifiers turn typed characters and chords into other shortcuts: these release the
  // ones down now and press them again afterwards.
  virtual HeldModifiers release_held_modifiers() = 0;
  virtual void restore_held_modifiers(const HeldModifiers& held) = 0;

  // Types `text` (UTF-8) as characters. Work between its steps is scheduled through `timer`;
  // `done` runs exactly once, from a timer or before type_text returns.
  virtual void type_text(std::string text, const Timer& timer,
                         std::function<void(SimResult)> done) = 0;
};

// An X11 connection owned by the caller. The simulator traps the X errors of its own requests
// on it (desktop::x11::ErrorTrap) instead of letting the process's handler see them.
struct X11Connection {
  void* display = nullptr;  // Display*
};

// Checks for the XTEST extension. The connection must outlive the simulator.
std::expected<std::shared_ptr<InputSimulator>, std::string> make_x11_input_simulator(
    X11Connection connection);

}  // namespace velmo_app_lib::platform
