/*
 * Delivers transcribed text to the focused application by the configured method, then optionally
 * presses a submit key and leaves the text on the clipboard. The work is a chain of callbacks: the
 * entry point fills a shared PasteRun, the chosen method passes its outcome to after_insert, and
 * the paths meet in report, which updates the tray and overlay and calls the finished callback.
 * The shared run keeps text, settings and simulator alive between steps, since the entry point may
 * return long before the paste ends.
 */
#include "actions/paste.h"

#include <fmt/format.h>

#include "desktop/log/log.h"

namespace velmo_app_lib::actions {
namespace {

using clipboard::Outcome;
using settings::PasteMethod;

spdlog::logger& logger() {
  return desktop::log::get("velmo_app_lib::actions");
}

struct PasteRun {
  std::shared_ptr<const PasteServices> services;
  // A snapshot taken when the paste begins; settings changed while it runs do not affect its later
  // steps.
  settings::AppSettings settings;
  std::string text;
  std::chrono::steady_clock::time_point posted;
  std::function<void()> finished;
  std::shared_ptr<platform::InputSimulator> simulator;
};
using RunRef = std::shared_ptr<PasteRun>;

void report(const RunRef& run, const Outcome& outcome) {
  auto tray = run->services->tray_overlay();
  if (outcome) {
    logger().debug(
        "Text pasted successfully in {:.3f}ms",
        std::chrono::duration<double, std::milli>(run->services->now() - run->posted).count());
    tray->show_overlay_success();
  } else {
    logger().error("Failed to paste transcription: {}", outcome.error());
    tray->hide_recording_overlay();
  }
  tray->change_tray_icon(TrayIconState::Idle);
  // Moved out before the call, so the run no longer holds the callback, or anything it captured,
  // while it executes.
  auto finished = std::move(run->finished);
  if (finished) finished();
}

void copy_to_clipboard(const RunRef& run) {
  if (run->settings.clipboard_handling == settings::ClipboardHandling::CopyToClipboard) {
    auto r = run->services->selections->offer_text(clipboard::Selection::Clipboard, run->text, {});
    if (!r)
      return report(run,
                    std::unexpected(fmt::format("Failed to copy to clipboard: {}", r.error())));
  }
  // The empty braces are a successful outcome; only runs whose insertion and submit key succeeded
  // get this far.
  report(run, {});
}

// A failed insertion ends the run here: the submit key is not sent and the text is not copied.
// After a success the key waits for the timer, and the clipboard copy comes last.
void after_insert(const RunRef& run, Outcome inserted) {
  if (!inserted) return report(run, inserted);
  if (!run->settings.auto_submit) return copy_to_clipboard(run);
  run->services->timer(kAutoSubmitDelay, [run] {
    if (auto r = clipboard::send_auto_submit_key(*run->simulator, run->settings.auto_submit_key);
        !r) {
      return report(run, r);
    }
    copy_to_clipboard(run);
  });
}

Outcome typed(Outcome r) {
  if (r) return r;
  return std::unexpected(fmt::format("Failed to send text directly: {}", r.error()));
}

// Typing has three routes: an error from typing_program ends the run, a program path runs that
// tool off this thread, and an empty optional falls back to the built-in simulator.
void type_text(const RunRef& run) {
  const auto& services = *run->services;
  auto env =
      services.typing_environment ? services.typing_environment() : clipboard::TypingEnvironment{};
  auto program = clipboard::typing_program(run->settings.typing_tool, env);
  if (!program) return after_insert(run, typed(std::unexpected(program.error())));
  if (*program) {
    // The blocking job gets copies of the path and text, so it shares nothing of the run; only the
    // continuation uses it.
    services.run_blocking(
        [path = **program, text = run->text] { return clipboard::type_with_program(path, text); },
        [run](Outcome r) { after_insert(run, typed(std::move(r))); });
    return;
  }
  // Modifiers still held from the shortcut would turn typed letters into key combinations, so they
  // are released first. They are restored whether typing succeeds or fails, and before any submit
  // key. The shared pointer carries them into the callback.
  auto held = std::make_shared<platform::HeldModifiers>(run->simulator->release_held_modifiers());
  run->simulator->type_text(run->text, services.timer, [run, held](Outcome r) {
    run->simulator->restore_held_modifiers(*held);
    after_insert(run, typed(std::move(r)));
  });
}

}  // namespace

std::string_view paste_method_display_name(PasteMethod method) {
  switch (method) {
    case PasteMethod::CtrlV:
      return "CtrlV";
    case PasteMethod::Direct:
      return "Direct";
    case PasteMethod::None:
      return "None";
    case PasteMethod::ShiftInsert:
      return "ShiftInsert";
    case PasteMethod::CtrlShiftV:
      return "CtrlShiftV";
    case PasteMethod::ExternalScript:
      return "ExternalScript";
  }
  return "?";
}

void paste_on_main_thread(std::shared_ptr<const PasteServices> services, std::string text,
                          std::chrono::steady_clock::time_point posted,
                          std::function<void()> finished) {
  auto run = std::make_shared<PasteRun>();
  run->services = services;
  run->settings = services->settings();
  run->text = std::move(text);
  run->posted = posted;
  run->finished = std::move(finished);
  const auto& settings = run->settings;
  // Added to the run's own text, so the clipboard copy has it too: "hello" is both inserted and
  // copied as "hello ".
  if (settings.append_trailing_space) run->text += ' ';
  logger().info("Using paste method: {}, delay: {}ms",
                paste_method_display_name(settings.paste_method), settings.paste_delay_ms);

  auto state = services->input_simulator ? services->input_simulator() : nullptr;
  if (state) {
    // The lock covers only the copy of the pointer. The run then keeps its simulator even if the
    // shared state is given another one during the paste.
    std::lock_guard lock(state->mutex);
    run->simulator = state->simulator;
  }
  // Tested before the method is chosen, so even None and ExternalScript end with this error when
  // there is no simulator.
  if (!run->simulator) {
    return report(run, std::unexpected(std::string("Input simulator is not initialized")));
  }

  switch (settings.paste_method) {
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV: {
      clipboard::PasteTools tools{*run->simulator, *services->selections, services->timer,
                                  services->now};
      clipboard::paste_via_clipboard(tools, run->text, settings.paste_method,
                                     settings.paste_delay_ms,
                                     [run](Outcome r) { after_insert(run, std::move(r)); });
      return;
    }
    case PasteMethod::Direct:
      return type_text(run);
    case PasteMethod::None:
      logger().info("PasteMethod::None selected - skipping paste action");
      // Goes past after_insert, so no submit key is sent, but the clipboard setting still applies.
      return copy_to_clipboard(run);
    case PasteMethod::ExternalScript: {
      const auto& path = settings.external_script_path;
      // An unset path and an empty one are treated alike, and the error is reported before any job
      // is started.
      if (!path || path->empty()) {
        return report(run, std::unexpected(std::string("External script path is not configured")));
      }
      services->run_blocking(
          [path = *path, text = run->text] {
            return clipboard::paste_via_external_script(text, path);
          },
          [run](Outcome r) { after_insert(run, std::move(r)); });
      return;
    }
  }
}

}  // namespace velmo_app_lib::actions
