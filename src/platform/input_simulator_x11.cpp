// XTest input on a given X connection. Xlib stays inside this file: its macros clash with
// ordinary names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "desktop/x11_key_grab/key_grab.h"
#include "platform/input_simulator.h"
#include "platform/typing_plan.h"

namespace velmo_app_lib::platform {

std::string_view sim_key_name(SimKey key) {
  switch (key) {
    case SimKey::Control:
      return "Control";
    case SimKey::Shift:
      return "Shift";
    case SimKey::Return:
      return "Return";
    case SimKey::Meta:
      return "Meta";
    case SimKey::V:
      return "V";
    case SimKey::Insert:
      return "Insert";
  }
  return "?";
}

namespace {

// Clients need the new key map before the keys arrive, and must have read the keys before the
// map goes back.
constexpr std::chrono::milliseconds kBeforeTyping{20};
constexpr std::chrono::milliseconds kBeforeRestore{50};

KeySym keysym_of(SimKey key) {
  switch (key) {
    case SimKey::Control:
      return XK_Control_L;
    case SimKey::Shift:
      return XK_Shift_L;
    case SimKey::Return:
      return XK_Return;
    case SimKey::Meta:
      return XK_Super_L;
    case SimKey::V:
      return XK_v;
    case SimKey::Insert:
      return XK_Insert;
  }
  return NoSymbol;
}

class X11InputSimulator final : public InputSimulator,
                                public std::enable_shared_from_this<X11InputSimulator> {
 public:
  explicit X11InputSimulator(X11Connection c) : dpy_(static_cast<Display*>(c.display)) {}

  SimResult press(SimKey key) override { return send_key(key, true); }
  SimResult release(SimKey key) override { return send_key(key, false); }

  HeldModifiers release_held_modifiers() override {
    HeldModifiers held;
    std::array<char, 32> keys{};
    XQueryKeymap(dpy_, keys.data());
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map == nullptr) return held;
    // Shift, Control, Mod1, Mod3, Mod4, Mod5; not Lock and Mod2 (Num Lock), which are locks.
    for (int mod :
         {ShiftMapIndex, ControlMapIndex, Mod1MapIndex, Mod3MapIndex, Mod4MapIndex, Mod5MapIndex}) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        const unsigned kc = map->modifiermap[mod * map->max_keypermod + k];
        if (kc == 0 || (keys[kc / 8] & (1 << (kc % 8))) == 0) continue;
        if (std::find(held.keycodes.begin(), held.keycodes.end(), kc) == held.keycodes.end()) {
          held.keycodes.push_back(kc);
        }
      }
    }
    XFreeModifiermap(map);
    if (held.keycodes.empty()) return held;
    trap();
    for (unsigned kc : held.keycodes)
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    untrap();
    return held;
  }

  void restore_held_modifiers(const HeldModifiers& held) override {
    if (held.keycodes.empty()) return;
    trap();
    for (unsigned kc : held.keycodes)
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    untrap();
  }

  void type_text(std::string text, const Timer& timer,
                 std::function<void(SimResult)> done) override {
    auto job = std::make_shared<Job>();
    job->timer = timer;
    job->done = std::move(done);
    read_keyboard(*job);
    auto plan = plan_typing(text, job->direct, job->spare.size());
    if (!plan) return job->done(std::unexpected(plan.error()));
    job->chunks = std::move(*plan);
    run(job);
  }

 private:
  struct Job {
    Timer timer;
    std::function<void(SimResult)> done;
    std::unordered_map<std::uint32_t, unsigned> direct;
    std::vector<unsigned> spare;
    // The keyboard's symbol map as read before typing, changed in place for the spare codes.
    std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> xkb{nullptr, free_map};
    std::vector<XkbSymMapRec> spare_maps;  // the spare codes' entries as they were
    std::vector<TypingChunk> chunks;
    std::size_t next = 0;
  };

  // The errors of the requests between trap() and untrap() are ours, not the process's.
  void trap() { trap_.emplace(dpy_); }
  // Syncs; the first error code since trap(), 0 for none.
  int untrap() {
    if (!trap_) return 0;
    trap_->finish();
    const int error = trap_->first_error();
    trap_.reset();
    return error;
  }

  SimResult send_key(SimKey key, bool down) {
    const KeyCode kc = XKeysymToKeycode(dpy_, keysym_of(key));
    if (kc == 0) return std::unexpected(fmt::format("no key produces {}", sim_key_name(key)));
    trap();
    XTestFakeKeyEvent(dpy_, kc, down ? True : False, CurrentTime);
    if (int e = untrap(); e != 0) {
      return std::unexpected(fmt::format("the X server refused the key event (error {})", e));
    }
    return {};
  }

  static void free_map(XkbDescPtr xkb) {
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
  }

  // The keys that type a symbol without modifiers in the current group, and the codes that
  // have no symbol at all.
  void read_keyboard(Job& job) {
    job.xkb.reset(XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    XkbDescPtr xkb = job.xkb.get();
    if (xkb == nullptr || xkb->map == nullptr) return;
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    const bool caps = (state.locked_mods & LockMask) != 0;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (XkbKeyNumSyms(xkb, kc) == 0) {
        job.spare.push_back(static_cast<unsigned>(kc));
        job.spare_maps.push_back(xkb->map->key_sym_map[kc]);
        continue;
      }
      const KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(kc), state.group, 0);
      if (sym == NoSymbol || (sym >= 0xFE00 && sym != XK_Return && sym != XK_Tab)) continue;
      if (caps) {
        KeySym lower = 0, upper = 0;
        XConvertCase(sym, &lower, &upper);
        if (lower != upper) continue;  // Caps Lock changes what this key types
      }
      job.direct.try_emplace(static_cast<std::uint32_t>(sym), static_cast<unsigned>(kc));
    }
  }

  // Sends the entries of the first `count` spare codes in one request (each change makes every
  // client reload its map); the other keys of the range go along unchanged.
  void send_spare_range(const Job& job, std::size_t count) {
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(job.spare.front());
    changes.num_key_syms = static_cast<unsigned char>(job.spare[count - 1] - job.spare.front() + 1);
    XkbChangeMap(dpy_, job.xkb.get(), &changes);
  }

  // Binds each symbol to a spare code as a one-level key of one group, which types it in every
  // group and shift state.
  bool bind(const Job& job, const std::vector<std::uint32_t>& symbols) {
    XkbDescPtr xkb = job.xkb.get();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const auto kc = static_cast<int>(job.spare[i]);
      KeySym* slot = XkbResizeKeySyms(xkb, kc, 1);
      if (slot == nullptr) return false;
      slot[0] = symbols[i];
      XkbSymMapRec& m = xkb->map->key_sym_map[kc];
      m.kt_index[0] = XkbOneLevelIndex;
      m.group_info = XkbSetNumGroups(0, 1);
      m.width = 1;
    }
    if (!symbols.empty()) send_spare_range(job, symbols.size());
    return true;
  }

  void unbind(const Job& job, std::size_t count) {
    XkbDescPtr xkb = job.xkb.get();
    for (std::size_t i = 0; i < count; ++i) {
      XkbSymMapRec& m = xkb->map->key_sym_map[job.spare[i]];
      const XkbSymMapRec& was = job.spare_maps[i];
      std::copy(std::begin(was.kt_index), std::end(was.kt_index), std::begin(m.kt_index));
      m.group_info = was.group_info;
      m.width = was.width;
    }
    if (count > 0) send_spare_range(job, count);
  }

  void strokes(const Job& job, const TypingChunk& chunk) {
    for (const auto& s : chunk.strokes) {
      const unsigned kc = s.remapped ? job.spare[s.code] : s.code;
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    }
  }

  static std::string refused(int e) {
    return fmt::format("the X server refused the typed keys (error {})", e);
  }

  // Types the chunks from job->next on; each chunk with bound symbols waits for the clients
  // twice, through the timer.
  void run(const std::shared_ptr<Job>& job) {
    while (job->next < job->chunks.size()) {
      const TypingChunk& chunk = job->chunks[job->next];
      if (chunk.bindings.empty()) {
        trap();
        strokes(*job, chunk);
        if (int e = untrap(); e != 0) return job->done(std::unexpected(refused(e)));
        ++job->next;
        continue;
      }
      trap();
      const bool bound = bind(*job, chunk.bindings);
      if (int e = untrap(); e != 0 || !bound) {
        trap();
        unbind(*job, chunk.bindings.size());
        untrap();
        if (!bound)
          return job->done(std::unexpected(std::string("the key map could not be changed")));
        return job->done(std::unexpected(refused(e)));
      }
      auto self = shared_from_this();
      job->timer(kBeforeTyping, [self, job] {
        const TypingChunk& c = job->chunks[job->next];
        self->trap();
        self->strokes(*job, c);
        const int typed = self->untrap();
        job->timer(kBeforeRestore, [self, job, typed] {
          const TypingChunk& c2 = job->chunks[job->next];
          self->trap();
          self->unbind(*job, c2.bindings.size());
          self->untrap();
          if (typed != 0) return job->done(std::unexpected(refused(typed)));
          ++job->next;
          self->run(job);
        });
      });
      return;
    }
    job->done({});
  }

  Display* dpy_;
  std::optional<desktop::x11::ErrorTrap> trap_;
};

}  // namespace

std::expected<std::shared_ptr<InputSimulator>, std::string> make_x11_input_simulator(
    X11Connection connection) {
  auto* dpy = static_cast<Display*>(connection.display);
  if (dpy == nullptr) return std::unexpected(std::string("no X display"));
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    return std::unexpected(std::string("the X server lacks the XTEST extension"));
  }
  return std::make_shared<X11InputSimulator>(std::move(connection));
}

}  // namespace velmo_app_lib::platform
