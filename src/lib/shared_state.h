// The small shared states of the dictation road, registered by the setup step before core
// initialisation: the post-processing action chosen during a recording, the last transcript,
// and the marker that the global shortcuts were initialised.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace velmo_app_lib {

// The action chosen while recording: whether one was chosen, and its key (1 to 9).
struct ActionSelection {
  bool action_selected = false;
  std::uint8_t action_key = 0;

  bool operator==(const ActionSelection&) const = default;
};

// Written by the coordinator when it stops a recording; taken by the transcribe action's stop.
class ActiveActionState {
 public:
  void store(ActionSelection selection) {
    std::lock_guard lock(mutex_);
    value_ = selection;
  }
  // Reads both fields and clears the chosen flag; the key stays.
  ActionSelection take() {
    std::lock_guard lock(mutex_);
    ActionSelection out = value_;
    value_.action_selected = false;
    return out;
  }
  ActionSelection get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  ActionSelection value_;
};

// The final text of the last dictation; read by the tray's copy item.
class LastTranscript {
 public:
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    value_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
};

// Registered by initialize_shortcuts once the shortcuts were set up; never removed.
struct ShortcutsInitialized {};

}  // namespace velmo_app_lib
