// The tray icon of the desktop layer against a fake tray host on a private session bus: it
// registers (also with a host that comes later), shows its picture, state and menu the way a host
// reads them, and reports menu clicks and activations.
#include "desktop/tray/tray.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

namespace velmo_test {
namespace {

using desktop::tray::IconEvent;
using desktop::tray::MenuItem;
using desktop::tray::TrayIcon;
using namespace std::chrono_literals;

// One bus serves all tests of the process and is kept until it ends. Call this before creating a
// TrayIcon: GLib shares one session bus connection per process, so an address set after the first
// connection would go unnoticed.
PrivateBus& bus() {
  static PrivateBus* b = [] {
    auto* p = new PrivateBus();
    // The icon talks to the session bus of this process: make it the private one.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", p->address().c_str(), 1);
    return p;
  }();
  return *b;
}

// Runs `fn` on a thread of its own while the main loop serves the tray icon; its result.
template <class F>
auto host_side(F fn) {
  auto f = std::async(std::launch::async, fn);
  // `fn` blocks until the icon replies, and the icon replies from the main loop of this thread.
  // Calling `fn` directly would wait for an answer that cannot be sent. Since this returns only
  // after `fn` has finished, callers may capture their locals by reference.
  while (f.wait_for(0ms) != std::future_status::ready)
    g_main_context_iteration(nullptr, FALSE), g_usleep(1000);
  // Hands over the result, or throws here what `fn` threw on its thread.
  return f.get();
}

// `done` is evaluated once more after the loop, so a condition that becomes true right at the
// deadline still counts. It must therefore stay true once it has been true, and be harmless to
// repeat; several callers assign a variable in it.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    // Sleeps only when no event was waiting, so a burst of events is worked off without delay.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return done();
}

std::string text_property(const std::string& name, const char* property) {
  auto v = host_side([&] {
    return bus().property(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", property);
  });
  // A failed call and a value of another type both give "", so a comparison with the expected text
  // fails instead of the process.
  if (!v) return "";
  // The Menu property is an object path and the others read here are strings.
  // g_variant_get_string() accepts both but not, for example, a boolean.
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) &&
      !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
    return "";
  }
  return g_variant_get_string(v.get(), nullptr);
}

desktop::tray::Icon red_square() {
  desktop::tray::Icon icon;
  icon.width = icon.height = 2;
  // Four RGBA pixels: three opaque red ones, and a last one in blue with alpha 128. The odd pixel
  // makes a swapped channel or a wrong pixel order visible.
  icon.rgba = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 128};
  return icon;
}

TEST(TrayIcon, RegistersWithTheHostAndShowsItsPictureStateAndMenu) {
  ASSERT_TRUE(bus().ok());
  FakeTrayHost host(bus());
  ASSERT_TRUE(host.ready()) << host.output();
  // Declared before the tray and so destroyed after it: the callbacks hold references to both
  // lists.
  std::vector<std::string> clicked;
  std::vector<IconEvent> pointer;
  auto tray =
      TrayIcon::create({"com.example.test", [&](const std::string& id) { clicked.push_back(id); },
                        [&](const IconEvent& e) { pointer.push_back(e); }});
  // True without turning the main loop, because the host was ready before the icon was created.
  EXPECT_TRUE(tray->host_available());
  tray->set_icon(red_square());
  // Fields in order: id, label, enabled, separator, shortcut. The id is what the click callback
  // receives; the separator has none.
  tray->set_menu({{"version", "Test v1", false},
                  {"", "", true, true},
                  {"settings", "Settings...", true, false, "Ctrl+,"},
                  {"quit", "Quit", true, false, "Ctrl+Q"}});
  std::optional<std::string> name;
  // Asks with a timeout of zero, so that waiting for the host does not hold up the loop from which
  // the icon registers.
  ASSERT_TRUE(spin_until([&] { return (name = host.registered(0ms)).has_value(); }))
      << host.output();
  EXPECT_EQ(*name, tray->bus_name());

  EXPECT_EQ(text_property(*name, "Id"), "com.example.test");
  EXPECT_EQ(text_property(*name, "Status"), "Active");
  EXPECT_EQ(text_property(*name, "Menu"), "/StatusNotifierItem/Menu");
  auto is_menu = host_side([&] {
    return bus().property(*name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ItemIsMenu");
  });
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu.get())) << "a left click must reach the program";
  auto pixmap = host_side([&] {
    return bus().property(*name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  });
  ASSERT_TRUE(pixmap);
  // The property is a list of pictures, each with width, height and bytes. One picture was set, so
  // one is expected.
  ASSERT_EQ(g_variant_n_children(pixmap.get()), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" returns the byte array with a reference of its own, released below. `px` points into
  // that array and must not be used after the release.
  g_variant_get_child(pixmap.get(), 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  ASSERT_EQ(n, 16u);
  // ARGB in network order: alpha first.
  EXPECT_EQ(std::vector<int>(px, px + 4), (std::vector<int>{255, 255, 0, 0}));
  // The last pixel went in as R 0, G 0, B 255, A 128 and comes out as 128, 0, 0, 255. It starts at
  // byte 12, after three pixels of four bytes.
  EXPECT_EQ(std::vector<int>(px + 12, px + 16), (std::vector<int>{128, 0, 0, 255}));
  g_variant_unref(bytes);

  auto menu = host_side([&] { return read_menu(bus(), *name, "/StatusNotifierItem/Menu"); });
  ASSERT_EQ(menu.size(), 4u);
  EXPECT_EQ(menu[0].label, "Test v1");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Settings...");
  EXPECT_TRUE(menu[2].enabled);
  // Shortcuts travel in the host's spelling: "Ctrl" becomes "Control", the comma goes by its key
  // name, and the letter of "Ctrl+Q" is sent in lower case.
  EXPECT_EQ(menu[2].shortcut, "Control+comma");
  EXPECT_EQ(menu[3].shortcut, "Control+q");

  // Clicks on items and activations of the icon reach the program.
  EXPECT_TRUE(
      host_side([&] { return click_menu(bus(), *name, "/StatusNotifierItem/Menu", menu[3].id); }));
  // The reply to the click is not taken as proof that the callback has run, so the loop turns
  // until it has.
  ASSERT_TRUE(spin_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
  // Activate must arrive as the left button and SecondaryActivate as the middle one, in the order
  // sent. The arguments are the position on the screen.
  for (const char* method : {"Activate", "SecondaryActivate"}) {
    host_side([&] {
      return bus().call(*name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                        g_variant_new("(ii)", 10, 20));
    });
  }
  ASSERT_TRUE(spin_until([&] { return pointer.size() == 2; }));
  EXPECT_EQ(pointer[0].button, desktop::tray::PointerButton::Left);
  EXPECT_EQ(pointer[0].x, 10);
  EXPECT_EQ(pointer[1].button, desktop::tray::PointerButton::Middle);

  // A rebuilt menu keeps each item's number: a click a host sends for the menu it read before
  // the rebuild still reaches the same item, also where items came and went.
  tray->set_menu({{"version", "Test v2", false},
                  {"", "", true, true},
                  {"cancel", "Cancel"},
                  {"settings", "Settings...", true, false, "Ctrl+,"},
                  {"quit", "Quit", true, false, "Ctrl+Q"}});
  // `menu` still holds the first reading, for comparison. The new "cancel" item moves "settings"
  // from place 2 to 3 and "quit" from 3 to 4, while their numbers must stay.
  auto rebuilt = host_side([&] { return read_menu(bus(), *name, "/StatusNotifierItem/Menu"); });
  ASSERT_EQ(rebuilt.size(), 5u);
  // The label changed from v1 to v2 and the number did not, so numbers must not be derived from
  // labels.
  EXPECT_EQ(rebuilt[0].id, menu[0].id);
  EXPECT_EQ(rebuilt[3].id, menu[2].id);
  EXPECT_EQ(rebuilt[4].id, menu[3].id);
  // Without this the wait below would end at once on the earlier "quit".
  clicked.clear();
  EXPECT_TRUE(
      host_side([&] { return click_menu(bus(), *name, "/StatusNotifierItem/Menu", menu[2].id); }));
  ASSERT_TRUE(spin_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"settings"});

  // A rebuilt menu replaces the old one; hidden is "Passive".
  tray->set_menu({{"only", "Only item"}});
  menu = host_side([&] { return read_menu(bus(), *name, "/StatusNotifierItem/Menu"); });
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_EQ(menu[0].label, "Only item");
  tray->set_visible(false);
  EXPECT_EQ(text_property(*name, "Status"), "Passive");
  tray->set_visible(true);
  EXPECT_EQ(text_property(*name, "Status"), "Active");
}

TEST(TrayIcon, WaitsForAHostThatComesLater) {
  ASSERT_TRUE(bus().ok());
  // Both callbacks may be null; creating the icon without a host must not fail either.
  auto tray = TrayIcon::create({"com.example.later", nullptr, nullptr});
  // The condition is never true, so this simply serves the main loop for 200 ms. It gives the icon
  // time to find a host if it wrongly believed in one.
  spin_until([] { return false; }, 200ms);
  EXPECT_FALSE(tray->host_available());
  FakeTrayHost host(bus());
  ASSERT_TRUE(host.ready());
  std::optional<std::string> name;
  // Nothing is called on the tray after the host starts: the icon has to notice the host and
  // register by itself.
  ASSERT_TRUE(spin_until([&] { return (name = host.registered(0ms)).has_value(); }))
      << host.output();
  EXPECT_EQ(*name, tray->bus_name());
  EXPECT_TRUE(tray->host_available());
}

// A label as a dbusmenu host shows it: "__" is an underscore, "_" marks the next character as
// the mnemonic (returned in `mnemonic`).
std::string shown_label(const std::string& label, std::string* mnemonic) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    // Any character but an underscore is copied, and so is an underscore at the very end, which
    // has nothing to mark. "Save__as" gives "Save_as", and "_start" gives "start" with the
    // mnemonic "s".
    if (label[i] != '_' || i + 1 == label.size()) {
      out += label[i];
    } else if (label[i + 1] == '_') {
      out += '_';
      // Steps over the second underscore of the pair. After a mnemonic mark there is no such step,
      // because the marked character itself still has to be shown.
      ++i;
    } else {
      *mnemonic += label[i + 1];
    }
  }
  return out;
}

TEST(TrayIcon, UnderscoresInLabelsAreShownAsThemselves) {
  ASSERT_TRUE(bus().ok());
  FakeTrayHost host(bus());
  ASSERT_TRUE(host.ready()) << host.output();
  auto tray = TrayIcon::create({"com.example.labels", nullptr, nullptr});
  // Underscores in the middle, at the start, at the end and doubled. For "a__b" to be shown
  // unchanged, the icon has to send "a____b".
  const std::vector<std::string> labels = {"Save_as", "_start", "end_", "a__b"};
  std::vector<MenuItem> items;
  for (const auto& l : labels)
    items.push_back({l, l});
  tray->set_menu(items);
  std::optional<std::string> name;
  ASSERT_TRUE(spin_until([&] { return (name = host.registered(0ms)).has_value(); }));
  // The item can register before its menu is laid out: wait for the whole menu.
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(spin_until([&] {
    menu = host_side([&] { return read_menu(bus(), *name, "/StatusNotifierItem/Menu"); });
    return menu.size() == labels.size();
  })) << menu.size();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string mnemonic;
    EXPECT_EQ(shown_label(menu[i].label, &mnemonic), labels[i]) << menu[i].label;
    // An underscore sent undoubled would vanish from the label and turn the next letter into a
    // mnemonic.
    EXPECT_EQ(mnemonic, "") << labels[i];
  }
}

// The ids are copied into the variant, so the vector may be a temporary. The result is a floating
// reference, which the "@ai" of the enclosing g_variant_new() takes over.
GVariant* ids_of(const std::vector<std::int32_t>& ids) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}
GVariant* names_of(const std::vector<std::string>& names) {
  GVariantBuilder b;
  // The type is given up front, so an empty list still makes a valid empty array of strings.
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& n : names)
    g_variant_builder_add(&b, "s", n.c_str());
  return g_variant_builder_end(&b);
}
// All names differ, so that a bound on the number of names is met even if repeated names were
// merged first.
std::vector<std::string> distinct_names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back("property-" + std::to_string(i));
  return out;
}

// Pins the bounds from both sides: 1024 ids, 64 property names and 256 events in one call are
// answered, and one more of each is refused. Repeats within the bounds must not make the reply
// longer.
TEST(TrayIcon, MenuCallsAreBoundedAndEachDistinctIdIsAnsweredOnce) {
  ASSERT_TRUE(bus().ok());
  FakeTrayHost host(bus());
  ASSERT_TRUE(host.ready()) << host.output();
  std::vector<std::string> clicked;
  auto tray = TrayIcon::create(
      {"com.example.bounds", [&](const std::string& id) { clicked.push_back(id); }, nullptr});
  tray->set_menu({{"settings", "Settings..."}, {"quit", "Quit"}});
  std::optional<std::string> name;
  ASSERT_TRUE(spin_until([&] { return (name = host.registered(0ms)).has_value(); }));
  const std::string path = "/StatusNotifierItem/Menu";
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(spin_until([&] {
    menu = host_side([&] { return read_menu(bus(), *name, path); });
    return menu.size() == 2u;
  })) << menu.size();
  const std::int32_t item = menu[0].id;
  auto call = [&](const char* method, GVariant* args, std::string* error) {
    return host_side(
        [&] { return bus().call(*name, path, "com.canonical.dbusmenu", method, args, error); });
  };

  // One item named as often as the bound allows, its label asked three times: one answer.
  std::string error;
  auto r = call("GetGroupProperties",
                g_variant_new("(@ai@as)", ids_of(std::vector<std::int32_t>(1024, item)),
                              names_of({"label", "label", "label"})),
                &error);
  ASSERT_TRUE(r) << error;
  GVariant* answered = g_variant_get_child_value(r.get(), 0);
  ASSERT_EQ(g_variant_n_children(answered), 1u);
  g_variant_unref(answered);
  // As many ids as the bound allows, most of them unknown and repeated: each unknown one is
  // answered as an error once.
  std::vector<std::int32_t> ids = {item};
  // 1023 ids follow the real one, which makes 1024. i % 511 yields 0 to 510, so they hold 511
  // distinct values; 1000001, for instance, comes from i = 1, 512 and 1023. The real item numbers
  // are taken to lie well away from these.
  for (std::int32_t i = 1; i < 1024; ++i)
    ids.push_back(1000000 + i % 511);
  r = call("AboutToShowGroup", g_variant_new("(@ai)", ids_of(ids)), &error);
  ASSERT_TRUE(r) << error;
  // The second part of the reply lists the unknown ids; the first lists items whose menu needs an
  // update.
  GVariant* errors = g_variant_get_child_value(r.get(), 1);
  EXPECT_EQ(g_variant_n_children(errors), 511u);
  g_variant_unref(errors);

  // Builds `n` hover events for one item. Hovering must not count as a click, so `clicked` stays
  // empty until the real click at the end.
  auto events = [&](std::size_t n) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(isvu)"));
    for (std::size_t i = 0; i < n; ++i)
      g_variant_builder_add(&b, "(isv@u)", item, "hovered", g_variant_new_int32(0),
                            g_variant_new_uint32(0));
    return g_variant_builder_end(&b);
  };
  struct Case {
    const char* name;
    const char* method;
    // A function rather than a value, so that each argument is built just before the call that
    // takes it over.
    std::function<GVariant*()> args;
  };
  // The first row repeats a single item 1025 times and is refused, although it would shrink to one
  // answer: ids are counted as sent, before repeats are merged. The third row shows the same bound
  // with ids that all differ.
  const Case cases[] = {
      {"one id too many", "GetGroupProperties",
       [&] {
         return g_variant_new("(@ai@as)", ids_of(std::vector<std::int32_t>(1025, item)),
                              names_of({}));
       }},
      {"one property name too many", "GetGroupProperties",
       [&] { return g_variant_new("(@ai@as)", ids_of({item}), names_of(distinct_names(65))); }},
      {"one unknown id too many", "AboutToShowGroup",
       [&] {
         std::vector<std::int32_t> ids;
         for (std::int32_t i = 0; i < 1025; ++i)
           ids.push_back(1000000 + i);
         return g_variant_new("(@ai)", ids_of(ids));
       }},
      {"one event too many", "EventGroup",
       [&] { return g_variant_new("(@a(isvu))", events(257)); }},
      {"one layout property too many", "GetLayout",
       [&] { return g_variant_new("(ii@as)", 0, -1, names_of(distinct_names(65))); }},
  };
  for (const auto& c : cases) {
    // Keeps the text of an earlier row from satisfying the check for "LimitsExceeded" below.
    error.clear();
    EXPECT_FALSE(call(c.method, c.args(), &error)) << c.name;
    EXPECT_NE(error.find("LimitsExceeded"), std::string::npos) << c.name << ": " << error;
  }
  // Within the bounds everything still answers, and the menu still works.
  EXPECT_TRUE(call("EventGroup", g_variant_new("(@a(isvu))", events(256)), &error)) << error;
  EXPECT_TRUE(
      call("GetLayout", g_variant_new("(ii@as)", 0, -1, names_of(distinct_names(64))), &error))
      << error;
  // Read afresh after the refused calls, to show that they left the menu and its clicks intact.
  menu = host_side([&] { return read_menu(bus(), *name, path); });
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(host_side([&] { return click_menu(bus(), *name, path, menu[1].id); }));
  ASSERT_TRUE(spin_until([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
}

TEST(TrayIcon, LoadsPicturesAndRefusesDamagedOnes) {
  TempDir dir;
  auto png = dir.path() / "p.png";
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
  // The fill value is read as RGBA, so each channel gets a different byte and a swap would show.
  // PNG is lossless, so the same bytes must come back.
  gdk_pixbuf_fill(pb, 0x11223344);
  ASSERT_TRUE(gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  auto icon = desktop::tray::load_icon(png);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 3);
  EXPECT_EQ(icon->height, 2);
  // 3 * 2 pixels of four bytes each, with no padding between the rows.
  ASSERT_EQ(icon->rgba.size(), 24u);
  EXPECT_EQ(std::vector<int>(icon->rgba.begin(), icon->rgba.begin() + 4),
            (std::vector<int>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(icon->file, png);

  auto bad = dir.path() / "bad.png";
  // The first eight bytes are a valid PNG signature. A loader that looked at the signature alone
  // would accept this file, so the refusal has to come from decoding.
  std::ofstream(bad) << "\x89PNG\r\n\x1a\nnot really";
  EXPECT_FALSE(desktop::tray::load_icon(bad));
  EXPECT_FALSE(desktop::tray::load_icon(dir.path() / "missing.png"));
}

}  // namespace
}  // namespace velmo_test
