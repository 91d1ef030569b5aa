// The clipboard paste on the test display, with this process as the clipboard's owner on its
// GTK main loop and another program's window as the receiver.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "actions/paste.h"
#include "clipboard/clipboard.h"
#include "desktop/clipboard/clipboard.h"
#include "desktop/core/main_loop.h"
#include "support/paste_target_client.h"

// Xlib last: its macros clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace velmo_app_lib::clipboard {
namespace {

using namespace std::chrono_literals;
using settings::PasteMethod;

// Handles what is ready and returns at once when nothing is, since FALSE means do not block.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs the main loop until `done` holds or `limit` has passed.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Does not block, so the condition and the deadline are looked at again even when no event
    // arrives; the short sleep keeps the loop from taking a whole processor.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Another program's clipboard, on its own connection and thread: it lists `targets`, answers
// the text and image targets (those in `silent` never), refuses the rest, and notes every
// target it was asked to convert.
class ClipboardOwner {
 public:
  // The thread starts in the body, when every member has been constructed. Started from the
  // initializer list, it could use the flags and the mutex before they exist, because they are
  // declared after it. The wait ends after 5 seconds even without ownership, so tests have to
  // check ready().
  ClipboardOwner(std::vector<std::string> targets, std::set<std::string> silent)
      : targets_(std::move(targets)), silent_(std::move(silent)) {
    thread_ = std::thread([this] { run(); });
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!ready_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
  }
  // The thread uses the members, so it must have ended before they are destroyed. It sees the flag
  // within about 10 ms, the limit of its poll.
  ~ClipboardOwner() {
    stop_ = true;
    thread_.join();
  }
  bool ready() const { return ready_; }
  // The X server tells an owner when another client takes the selection, so this turns false once
  // a paste has taken the clipboard.
  bool still_owner() const { return ready_ && !cleared_; }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // The whole life of the connection is on this thread, so no Xlib call needs a lock. If the
  // display cannot be opened, ready_ stays false.
  void run() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return;
    Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
    XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
    // Setting the owner gives no reply of its own, so the server is asked who owns the selection
    // now. The question also sends out the buffered request.
    ready_ = XGetSelectionOwner(dpy, clipboard) == win;
    while (!stop_) {
      // Empties Xlib's own queue before the poll below, which sees just the socket and would miss
      // events already read from it.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == SelectionClear) cleared_ = true;
        if (ev.type == SelectionRequest) answer(dpy, ev.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
      // The 10 ms limit lets the loop notice stop_ when no request comes.
      poll(&fd, 1, 10);
    }
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }

  // Answers as the selection protocol asks: the data goes into a property on the requestor's
  // window first, then a SelectionNotify tells it to look. A notify whose property is None means
  // the conversion was refused.
  void answer(Display* dpy, const XSelectionRequestEvent& r) {
    char* name_c = XGetAtomName(dpy, r.target);
    const std::string name = name_c ? name_c : "";
    XFree(name_c);
    {
      std::lock_guard lock(mutex_);
      // Noted before the check for silent targets, so a request that gets no answer is on the list
      // too.
      asked_.push_back(name);
    }
    // Sends nothing at all, not even a refusal, so the requestor has to run into its own time
    // limit.
    if (silent_.contains(name)) return;
    // Old clients may leave the property out; the convention is then to use the target's atom as
    // its name.
    const Atom property = r.property != None ? r.property : r.target;
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.display = dpy;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = property;
    n.time = r.time;
    if (name == "TARGETS" && !targets_.empty()) {  // none listed: TARGETS is refused too
      // Xlib expects items of format 32 as an array of long, even where a long has 64 bits.
      std::vector<long> atoms;
      for (const auto& t : targets_)
        atoms.push_back(static_cast<long>(XInternAtom(dpy, t.c_str(), False)));
      XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
    } else if (name == "UTF8_STRING" || name == "image/png") {
      const std::string data = name == "UTF8_STRING" ? "owner text" : "\x89PNG-bytes";
      XChangeProperty(dpy, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    } else {
      n.property = None;  // refused
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&n));
    // The thread goes back to waiting on the socket, so the buffered reply has to be pushed out
    // now.
    XFlush(dpy);
  }

  std::vector<std::string> targets_;
  std::set<std::string> silent_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, ready_{false}, cleared_{false};
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

// Targets that make the owner act, or only describe the selection.
const std::vector<std::string> kActingTargets = {"TARGETS",        "MULTIPLE", "TIMESTAMP",
                                                 "SAVE_TARGETS",   "DELETE",   "INSERT_SELECTION",
                                                 "INSERT_PROPERTY"};

// The last target is listed, yet answer() refuses it, so a reader also meets a conversion that
// fails at once.
std::vector<std::string> listed_with_acting_targets() {
  auto targets = kActingTargets;
  targets.insert(targets.end(), {"UTF8_STRING", "image/png", "text/x-refused"});
  return targets;
}

// Ties the real parts together: key presses through the X11 simulator, selections through GTK in
// this process, and a receiver in another program. The simulator is made on the display that the
// clipboard code uses, and each test gets a fresh simulator and receiver.
class DesktopPaste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void SetUp() override {
    auto handle = desktop::clipboard::x11_handle();
    ASSERT_NE(handle.display, nullptr) << "run inside scripts/with-desktop";
    auto sim = platform::make_x11_input_simulator({handle.display});
    ASSERT_TRUE(sim.has_value()) << sim.error();
    sim_ = *sim;
    // This process serves the clipboard from its main loop, so a wait for the receiver that did
    // not run the loop could leave the receiver's own request for the text unanswered.
    target_.pump = pump;
    ASSERT_TRUE(target_.ready());
  }
  // Turns the callback into a return value by running the main loop until it has come. The delays
  // are posted to that same loop, so without the pumping no step after the first would happen.
  Outcome paste(PasteMethod method, const std::string& text) {
    PasteTools tools{*sim_, *selections_, desktop::post_to_main_after,
                     [] { return std::chrono::steady_clock::now(); }};
    std::optional<Outcome> outcome;
    paste_via_clipboard(tools, text, method, 60, [&](Outcome r) { outcome = std::move(r); });
    if (!pump_until([&] { return outcome.has_value(); })) return std::unexpected("timed out");
    return *outcome;
  }

  std::shared_ptr<platform::InputSimulator> sim_;
  std::shared_ptr<SelectionAccess> selections_ = desktop_selections();
  velmo_test::PasteTarget target_;
};

TEST_F(DesktopPaste, EveryChordPutsTheTextInAndTheOtherProgramsClipboardBack) {
  const std::string text = "Dictated text, with ümlauts ✓";
  for (PasteMethod method :
       {PasteMethod::CtrlV, PasteMethod::ShiftInsert, PasteMethod::CtrlShiftV}) {
    SCOPED_TRACE(settings::enum_name(method));
    ASSERT_EQ(target_.ask("clear"), "ok");
    ASSERT_EQ(target_.ask("copy \"copied before\""), "ok");
    ASSERT_TRUE(paste(method, text).has_value());
    // The outcome says that the keys were sent, not that anything was inserted, so the receiver's
    // own text is checked as well.
    EXPECT_EQ(target_.wait_for_text(text, 5s), text);
    const auto clipboard = target_.ask("clipboard");
    EXPECT_EQ(clipboard["text"], "copied before");
    // shift+Insert pasted PRIMARY, which had no owner before and has none again.
    EXPECT_EQ(target_.ask("primary"), "");
  }
}

TEST_F(DesktopPaste, AnImageOnTheClipboardIsStillThereAfterwards) {
  ASSERT_EQ(target_.ask("copy-image"), "ok");
  ASSERT_TRUE(paste(PasteMethod::CtrlV, "text over an image").has_value());
  EXPECT_EQ(target_.wait_for_text("text over an image", 5s), "text over an image");
  const auto clipboard = target_.ask("clipboard");
  // An image has no text form, so an empty text together with the image/png target shows that the
  // image came back and the dictated text did not stay.
  EXPECT_EQ(clipboard["text"], "");
  EXPECT_NE(std::find(clipboard["targets"].begin(), clipboard["targets"].end(), "image/png"),
            clipboard["targets"].end())
      << clipboard.dump();
}

// Runs the whole paste step with real services. The text gets its trailing space, is typed, and is
// followed by Return, so the window holds "Typed, not pasted \n". The clipboard gets the text with
// the space but without the newline, because Return is a key press and no part of the text.
TEST_F(DesktopPaste, ThePasteStepTypesSubmitsAndLeavesTheTextOnTheClipboard) {
  auto state = std::make_shared<actions::InputSimulatorState>();
  state->simulator = sim_;
  settings::AppSettings s = settings::default_settings();
  s.paste_method = PasteMethod::Direct;
  s.auto_submit = true;
  s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
  s.append_trailing_space = true;
  auto services = std::make_shared<actions::PasteServices>();
  services->settings = [s] { return s; };
  services->input_simulator = [state] { return state; };
  services->selections = selections_;
  services->timer = desktop::post_to_main_after;
  services->now = [] { return std::chrono::steady_clock::now(); };
  services->typing_environment = [] { return TypingEnvironment{}; };
  auto overlay = std::make_shared<actions::EventOnlyTrayOverlay>();
  services->tray_overlay = [overlay] { return overlay; };
  bool finished = false;
  // Passes the current time and returns before the work is done, which is why the main loop is
  // pumped next.
  actions::paste_on_main_thread(services, "Typed, not pasted", std::chrono::steady_clock::now(),
                                [&] { finished = true; });
  ASSERT_TRUE(pump_until([&] { return finished; }));
  EXPECT_EQ(target_.wait_for_text("Typed, not pasted \n", 5s), "Typed, not pasted \n");
  EXPECT_EQ(target_.ask("clipboard")["text"], "Typed, not pasted ");
}

// Asking for a target such as DELETE makes an owner do something, so a reader that converts
// everything on the list would change the other program. The owner lists all of those targets here
// and notes what it is really asked for.
TEST_F(DesktopPaste, ReadingAnotherProgramsClipboardNeverAsksItToAct) {
  ClipboardOwner owner(listed_with_acting_targets(), {});
  ASSERT_TRUE(owner.ready());
  std::optional<Content> content;
  desktop::clipboard::read(Selection::Clipboard, 500ms, [&](Content c) { content = std::move(c); });
  ASSERT_TRUE(pump_until([&] { return content.has_value(); }));
  // Still whole although one listed target was refused: a refusal is an answer, unlike silence
  // until the time limit.
  EXPECT_TRUE(content->whole);
  EXPECT_EQ(content->text(), "owner text");
  std::vector<std::string> names;
  for (const auto& t : content->targets)
    names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"UTF8_STRING", "image/png"}));  // one refused
  // A multiset, so asking twice for the same target would fail the comparison too.
  std::multiset<std::string> asked;
  for (const auto& a : owner.asked())
    asked.insert(a);
  EXPECT_EQ(asked,
            (std::multiset<std::string>{"TARGETS", "UTF8_STRING", "image/png", "text/x-refused"}));

  // A paste over it puts both targets back, without asking the owner to act either.
  ASSERT_TRUE(paste(PasteMethod::CtrlV, "over the owner").has_value());
  EXPECT_EQ(target_.wait_for_text("over the owner", 5s), "over the owner");
  const auto clipboard = target_.ask("clipboard");
  EXPECT_EQ(clipboard["text"], "owner text");
  for (const auto& a : owner.asked()) {
    // Skips the first entry, TARGETS, which a reader has to ask for to learn what there is. The
    // list covers both the read above and the paste.
    EXPECT_EQ(std::count(kActingTargets.begin() + 1, kActingTargets.end(), a), 0) << a;
  }
}

TEST_F(DesktopPaste, AClipboardOwnerThatDoesNotAnswerInTimeKeepsItsContent) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::set<std::string> silent;
  };
  // In the second row the list is empty, so the owner refuses TARGETS itself and the reader learns
  // nothing about the content.
  const Case cases[] = {
      // A busy program: the text comes at once, the large image not within the read limit.
      {"an image too slow", {"TARGETS", "UTF8_STRING", "image/png"}, {"image/png"}},
      // A program that does not say what it holds.
      {"no targets given", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(target_.ask("clear"), "ok");
    ClipboardOwner owner(c.targets, c.silent);
    ASSERT_TRUE(owner.ready());
    // Succeeds by typing the text: taking the clipboard would drop content that could not be read
    // and so could not be put back.
    ASSERT_TRUE(paste(PasteMethod::CtrlV, "typed past the owner").has_value());
    EXPECT_EQ(target_.wait_for_text("typed past the owner", 5s), "typed past the owner");
    // The selection was never taken: the owner still holds what it had.
    EXPECT_TRUE(owner.still_owner());
    // Reads the owner once more to show what the paste met: the text arrives, the image does not,
    // and the content is marked as not whole. The owner without targets has nothing to compare.
    if (!c.targets.empty()) {
      std::optional<Content> content;
      desktop::clipboard::read(Selection::Clipboard, 500ms,
                               [&](Content got) { content = std::move(got); });
      ASSERT_TRUE(pump_until([&] { return content.has_value(); }));
      EXPECT_FALSE(content->whole);
      EXPECT_EQ(content->text(), "owner text");
    }
  }
}

}  // namespace
}  // namespace velmo_app_lib::clipboard
