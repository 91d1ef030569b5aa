/*
 * Reads and offers the X selections through GTK callbacks, without waiting in place. read asks for
 * the list of targets and, on a later turn of the main loop, for the data of each; a shared
 * ReadJob gathers the answers until the last one or the time limit calls finish. For an offer the
 * calls come from the other side: take hands an Offer to GTK, which calls offer_get for a
 * requester and offer_clear when the ownership ends. g_current holds the id of our live offer for
 * each selection, and owns and offer_again rely on it. Nothing here is locked, so it must stay on
 * one thread.
 */
#include "desktop/clipboard/clipboard.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace desktop::clipboard {
namespace {

std::size_t index_of(Selection s) {
  return s == Selection::Clipboard ? 0 : 1;
}

GtkClipboard* clipboard_of(Selection s) {
  return gtk_clipboard_get(s == Selection::Clipboard ? GDK_SELECTION_CLIPBOARD
                                                     : GDK_SELECTION_PRIMARY);
}

// Our current ownership of each selection (0: none); replaced when GTK tells us it is gone.
std::array<std::uint64_t, 2> g_current{0, 0};
// Starts at 1 because 0 stands for no ownership. Each offer takes the next number, so an old id
// does not match a later offer.
std::uint64_t g_next_ownership = 1;

// Targets that describe the selection or make its owner act (delete the selected text, insert
// another selection, save to a clipboard manager, ...): never converted when reading.
bool is_protocol_target(std::string_view name) {
  for (std::string_view t :
       {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION",
        "INSERT_PROPERTY", "LENGTH", "LIST_LENGTH", "CLIENT_WINDOW"}) {
    if (name == t) return true;
  }
  return false;
}

// The name is allocated by GDK and freed here; a null name becomes an empty string, which
// on_targets skips.
std::string atom_name(GdkAtom atom) {
  gchar* n = gdk_atom_name(atom);
  std::string out = n ? n : "";
  g_free(n);
  return out;
}

// Belongs to GTK once take has succeeded and is then deleted by offer_clear. Whether `content` is
// set decides which kind of offer it is.
struct Offer {
  Selection selection;
  std::uint64_t id;
  std::string text;                // a text offer
  std::function<void()> served;    // a text offer
  std::optional<Content> content;  // an offer of saved content
};

void offer_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  if (offer->content) {
    // `info` is the index that offer_again gave the target.
    if (info >= offer->content->targets.size()) return;
    const Target& t = offer->content->targets[info];
    gtk_selection_data_set(data, gdk_atom_intern(t.type.c_str(), FALSE), t.format, t.data.data(),
                           static_cast<gint>(t.data.size()));
    return;
  }
  // GTK converts the text to the text target that was asked for, so `info` plays no part here.
  gtk_selection_data_set_text(data, offer->text.data(), static_cast<gint>(offer->text.size()));
  if (offer->served) offer->served();
}

void offer_clear(GtkClipboard*, gpointer user) {
  auto* offer = static_cast<Offer*>(user);
  auto& current = g_current[index_of(offer->selection)];
  // The comparison keeps the end of an older offer from erasing the id of a newer one.
  if (current == offer->id) current = 0;
  delete offer;
}

// Hands `offer` to GTK; false (and the offer freed) when the selection could not be taken.
bool take(Offer* offer, const GtkTargetEntry* targets, guint count) {
  // Both are copied before the hand-over, since from then on GTK decides how long the offer lives.
  const Selection selection = offer->selection;
  const std::uint64_t id = offer->id;
  if (!gtk_clipboard_set_with_data(clipboard_of(selection), targets, count, offer_get, offer_clear,
                                   offer)) {
    // GTK does not call offer_clear after a failed attempt, so the offer has to be freed here.
    delete offer;
    return false;
  }
  // Set only after the call, because GTK may clear our previous offer during it, and offer_clear
  // then resets this entry to 0.
  g_current[index_of(selection)] = id;
  return true;
}

// The state of one read. The timer, the request for targets and each open request for data hold a
// shared pointer to it, so an answer that comes after the time limit still finds a valid job.
// `names` and `got` run in parallel: an entry of `got` stays empty unless that target was
// delivered.
struct ReadJob {
  Selection selection;
  std::function<void(Content)> done;
  std::vector<std::string> names;
  std::vector<std::optional<Target>> got;
  std::size_t pending = 0;
  bool finished = false;
  guint timer = 0;

  // `whole`: everything asked for was answered (false when the time limit ended the read).
  void finish(bool whole) {
    if (finished) return;
    finished = true;
    // Removing the timer destroys the reference it holds; the callback that called finish has its
    // own, so the job survives.
    if (timer != 0) {
      g_source_remove(timer);
      timer = 0;
    }
    Content c;
    c.whole = whole;
    for (auto& t : got) {
      if (t) c.targets.push_back(std::move(*t));
    }
    auto fn = std::move(done);
    fn(std::move(c));
  }
};
using JobRef = std::shared_ptr<ReadJob>;

struct ContentRequest {
  JobRef job;
  std::size_t slot;
};

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ContentRequest> req(static_cast<ContentRequest*>(user));
  ReadJob& job = *req->job;
  if (job.finished) return;
  const gint length = data ? gtk_selection_data_get_length(data) : -1;
  // A negative length is a refusal, a length of 0 a delivered but empty target. Both count as
  // answers: of three targets with one refused, two are kept and the content is still whole.
  if (length >= 0) {
    Target t;
    t.name = job.names[req->slot];
    t.type = atom_name(gtk_selection_data_get_data_type(data));
    t.format = gtk_selection_data_get_format(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    if (bytes != nullptr) t.data.assign(bytes, bytes + length);
    job.got[req->slot] = std::move(t);
  }
  if (--job.pending == 0) job.finish(true);
}

// Whether another client owns the selection (also one that did not answer for its targets).
bool has_owner(Selection selection) {
  GdkDisplay* display = gdk_display_get_default();
  // Only an X server can be asked. On another display the answer is no, and a missing target list
  // then passes for an empty selection.
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  const char* name = selection == Selection::Clipboard ? "CLIPBOARD" : "PRIMARY";
  return XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                            gdk_x11_get_xatom_by_name_for_display(display, name)) != None;
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer user) {
  std::unique_ptr<JobRef> ref(static_cast<JobRef*>(user));
  ReadJob& job = **ref;
  if (job.finished) return;
  // No list at all: an empty selection, or an owner that did not give its targets.
  if (atoms == nullptr) return job.finish(!has_owner(job.selection));
  for (gint i = 0; atoms != nullptr && i < count; ++i) {
    std::string name = atom_name(atoms[i]);
    if (name.empty() || is_protocol_target(name)) continue;
    job.names.push_back(std::move(name));
  }
  if (job.names.empty()) return job.finish(true);
  job.got.resize(job.names.size());
  // Set in full before the first request, so that an answer arriving while others are still being
  // sent cannot bring the count to zero early.
  job.pending = job.names.size();
  // GTK deletes the property the targets came in only after this callback returns, and the
  // first request below may use the same window: an owner that answers at once would have its
  // answer deleted. Ask on the main loop's next turn.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer user) -> gboolean {
        const JobRef& job = *static_cast<JobRef*>(user);
        // The time limit may have ended the read since this was scheduled.
        if (job->finished) return G_SOURCE_REMOVE;
        GtkClipboard* clipboard = clipboard_of(job->selection);
        for (std::size_t i = 0; i < job->names.size(); ++i) {
          gtk_clipboard_request_contents(clipboard, gdk_atom_intern(job->names[i].c_str(), FALSE),
                                         on_contents, new ContentRequest{job, i});
        }
        return G_SOURCE_REMOVE;
      },
      new JobRef(*ref), [](gpointer user) { delete static_cast<JobRef*>(user); });
}

}  // namespace

// The order of the names decides, not the owner's order: with STRING listed before UTF8_STRING,
// the UTF8_STRING data is still returned. The bytes are passed on as delivered.
std::string Content::text() const {
  for (std::string_view wanted :
       {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}) {
    for (const auto& t : targets) {
      if (t.name == wanted) return std::string(t.data.begin(), t.data.end());
    }
  }
  return {};
}

void read(Selection selection, std::chrono::milliseconds limit, std::function<void(Content)> done) {
  auto job = std::make_shared<ReadJob>();
  job->selection = selection;
  job->done = std::move(done);
  job->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer user) -> gboolean {
        auto& j = **static_cast<JobRef*>(user);
        // The return value ends this timer, so finish must not remove it as well.
        j.timer = 0;
        j.finish(false);
        return G_SOURCE_REMOVE;
      },
      new JobRef(job), [](gpointer user) { delete static_cast<JobRef*>(user); });
  gtk_clipboard_request_targets(clipboard_of(selection), on_targets, new JobRef(job));
}

std::expected<std::uint64_t, std::string> offer_text(Selection selection, std::string text,
                                                     std::function<void()> served) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  // All text targets share the number 0, as offer_get does not tell them apart.
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  auto* offer = new Offer{selection, g_next_ownership++, std::move(text), std::move(served), {}};
  // Copied first, because take deletes the offer when it fails.
  const std::uint64_t id = offer->id;
  const bool ok = take(offer, targets, static_cast<guint>(count));
  gtk_target_table_free(targets, count);
  if (!ok) return std::unexpected(std::string("the selection could not be taken"));
  return id;
}

// The new offer gets an id of its own that the caller is not told. After a success `ownership` is
// therefore used up, and a second call with it returns false.
bool offer_again(Selection selection, std::uint64_t ownership, Content content) {
  if (!owns(selection, ownership)) return false;
  if (content.targets.empty()) {
    gtk_clipboard_clear(clipboard_of(selection));
    g_current[index_of(selection)] = 0;
    return true;
  }
  auto* offer = new Offer{selection, g_next_ownership++, {}, {}, std::move(content)};
  std::vector<GtkTargetEntry> targets;
  targets.reserve(offer->content->targets.size());
  for (std::size_t i = 0; i < offer->content->targets.size(); ++i) {
    // The names are borrowed from the offer's own content, and the index comes back to offer_get
    // as `info`.
    targets.push_back(
        {const_cast<gchar*>(offer->content->targets[i].name.c_str()), 0, static_cast<guint>(i)});
  }
  return take(offer, targets.data(), static_cast<guint>(targets.size()));
}

bool owns(Selection selection, std::uint64_t ownership) {
  return ownership != 0 && g_current[index_of(selection)] == ownership;
}

// The display stays null when there is none or when it is not an X11 one.
X11Handle x11_handle() {
  X11Handle h;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return h;
  h.display = gdk_x11_display_get_xdisplay(display);
  return h;
}

}  // namespace desktop::clipboard
