// The X selections CLIPBOARD and PRIMARY through GTK: what another program owns is read
// whole (every target it offers) without blocking the main loop, our own text is offered with a
// note each time a requester is served, and saved content is offered again later.
//
// Threads: every function must be called on the main thread; callbacks run there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace desktop::clipboard {

enum class Selection { Clipboard, Primary };

// One target of a selection's content, as its owner delivered it.
struct Target {
  std::string name;  // "UTF8_STRING", "image/png", ...
  std::string type;  // the type the owner answered with
  int format = 8;    // bits per unit
  std::vector<std::uint8_t> data;
};

// A selection's content: empty when the selection had no owner or nothing could be read.
struct Content {
  std::vector<Target> targets;
  // False when the owner did not hand everything over in time (it did not answer at all, or
  // some targets are missing): the content is then not the owner's whole content.
  bool whole = true;
  // The text target's data, when one was read.
  std::string text() const;
};

// Reads every target the owner offers; targets that only serve the protocol or ask the owner
// to act (TARGETS, MULTIPLE, TIMESTAMP, DELETE, INSERT_SELECTION, ...) are never converted.
// `done` runs once, with what arrived within `limit`; a target the owner refused is left out,
// one it did not answer in time makes the content not whole.
void read(Selection selection, std::chrono::milliseconds limit, std::function<void(Content)> done);

// Takes the selection with `text` (the usual text targets). `served` runs each time a
// requester receives the text. The result identifies this ownership.
std::expected<std::uint64_t, std::string> offer_text(Selection selection, std::string text,
                                                     std::function<void()> served = {});

// Takes the selection with saved content (an empty content leaves the selection without an
// owner) while `ownership` is still the current one of ours; false when another program has
// taken the selection meanwhile, which is then left alone.
bool offer_again(Selection selection, std::uint64_t ownership, Content content);

// Whether `ownership` is still ours.
bool owns(Selection selection, std::uint64_t ownership);

// The X connection the selections live on (Xlib's Display*): input sent on it reaches the server
// in order with the selection changes.
struct X11Handle {
  void* display = nullptr;
};
X11Handle x11_handle();

}  // namespace desktop::clipboard
