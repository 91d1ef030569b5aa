// Windows of the desktop layer on the test display: a closed window releases its GTK window, its
// web view and its content manager, so windows can be created again and again without a leak; a
// page that loads after another window's, and work waiting for a window, wait for that page's
// content.
#include "desktop/desktop.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace velmo_test {
const desktop::assets::EmbeddedAssetTable& test_page_assets();
}

namespace desktop {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return done();
}

App& test_app() {
  static std::unique_ptr<App> app = [] {
    ApplicationContext ctx;
    ctx.config.product_name = "Velmo test";
    ctx.assets = &velmo_test::test_page_assets();
    return AppBuilder().build(std::move(ctx));
  }();
  return *app;
}

// A small window that does not take the focus.
WindowOptions small_window(const char* label, bool visible) {
  WindowOptions o;
  o.label = label;
  o.width = 200;
  o.height = 100;
  o.visible = visible;
  o.focus = false;
  return o;
}

struct Watched {
  GObject* window = nullptr;
  GObject* view = nullptr;
  GObject* content_manager = nullptr;
  bool gone() const { return !window && !view && !content_manager; }
};

void watch(GObject* object, GObject** slot) {
  *slot = object;
  g_object_add_weak_pointer(object, reinterpret_cast<gpointer*>(slot));
}

TEST(DesktopWindows, AClosedWindowReleasesItsWindowViewAndContentManager) {
  App& app = test_app();
  for (int round = 0; round < 3; ++round) {
    WindowOptions o;
    o.label = "leak-check";
    o.page = "index.html";
    o.width = 200;
    o.height = 100;
    auto w = app.create_window(o);
    ASSERT_TRUE(w) << w.error();
    Watched watched;
    auto* view = static_cast<WebKitWebView*>((*w)->web_view());
    watch(G_OBJECT((*w)->gtk_window()), &watched.window);
    watch(G_OBJECT(view), &watched.view);
    watch(G_OBJECT(webkit_web_view_get_user_content_manager(view)), &watched.content_manager);
    // Let the page load, so that the web process holds on to the view for a while.
    spin_until([&] { return !webkit_web_view_is_loading(view); });

    (*w)->close();  // no window-event handler: the close goes ahead
    EXPECT_TRUE(spin_until([&] { return watched.gone(); }))
        << "round " << round << ": window " << (watched.window ? "kept" : "released") << ", view "
        << (watched.view ? "kept" : "released") << ", content manager "
        << (watched.content_manager ? "kept" : "released");
    EXPECT_EQ(app.get_window("leak-check"), nullptr);
    EXPECT_TRUE(app.windows().empty());
  }
}

std::string loaded_uri(Window& w) {
  const char* uri = webkit_web_view_get_uri(static_cast<WebKitWebView*>(w.web_view()));
  return uri ? uri : "";
}

TEST(DesktopWindows, APageLoadsAfterTheContentOfTheWindowItWaitsForOrWhenThatOneIsHidden) {
  App& app = test_app();
  struct Case {
    const char* name;
    bool first_visible;
    bool show_second;     // the waiting window is shown before the first page's content
    bool report_content;  // the first page says its content is shown
    bool waits;           // the second page has not started before that
  };
  const Case cases[] = {
      {"first shown, its content reported", true, false, true, true},
      {"first hidden", false, false, false, false},
      {"the waiting window shown", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOptions first = small_window("first", c.first_visible);
    WindowOptions second = first;
    second.label = "second";
    second.visible = false;
    second.web_process_of = "first";
    second.load_after = "first";
    auto f = app.create_window(first);
    ASSERT_TRUE(f) << f.error();
    auto s = app.create_window(second);
    ASSERT_TRUE(s) << s.error();
    auto* first_view = static_cast<WebKitWebView*>((*f)->web_view());
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(first_view); }));
    if (c.show_second) (*s)->show_inactive();
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(loaded_uri(**s).empty(), c.waits) << loaded_uri(**s);
    if (c.report_content) {
      (*f)->eval(
          "window.webkit.messageHandlers.velmo.postMessage("
          "{ cmd: '__velmo_content_shown', args: {} })");
    }
    EXPECT_TRUE(spin_until([&] { return loaded_uri(**s) == "velmo://app/index.html"; }, 2s))
        << loaded_uri(**s);
    // A window that was never shown gets no delete event: both go at once.
    gtk_widget_destroy(GTK_WIDGET((*s)->gtk_window()));
    gtk_widget_destroy(GTK_WIDGET((*f)->gtk_window()));
    ASSERT_TRUE(spin_until([&] { return app.windows().empty(); }));
  }
}

TEST(DesktopWindows, WorkWaitingForAWindowsContentRunsAfterItWhenHiddenOrAtTheLimit) {
  App& app = test_app();
  struct Case {
    const char* name;
    bool create;          // the window exists
    bool visible;         // and is shown
    bool report_content;  // its page says its content is shown
    bool waits;           // the work has not run after the start-up's idle moment
    std::chrono::milliseconds runs_within;
  };
  const Case cases[] = {
      {"shown, its content reported", true, true, true, true, 2s},
      {"hidden", true, false, false, false, 2s},
      {"no such window", false, false, false, false, 2s},
      {"shown, no content ever reported", true, true, false, true, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Window* window = nullptr;
    if (c.create) {
      auto w = app.create_window(small_window("awaited", c.visible));
      ASSERT_TRUE(w) << w.error();
      window = *w;
      auto* view = static_cast<WebKitWebView*>(window->web_view());
      ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }));
    }
    int runs = 0;
    app.after_content_of("awaited", [&runs] { ++runs; });
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(runs, c.waits ? 0 : 1);
    if (c.report_content) {
      window->eval(
          "window.webkit.messageHandlers.velmo.postMessage("
          "{ cmd: '__velmo_content_shown', args: {} })");
    }
    EXPECT_TRUE(spin_until([&] { return runs > 0; }, c.runs_within));
    // Once, whatever comes after.
    spin_until([] { return false; }, c.report_content ? 3500ms : 0ms);
    EXPECT_EQ(runs, 1);
    if (window) {
      gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
      ASSERT_TRUE(spin_until([&] { return app.windows().empty(); }));
    }
  }
}

}  // namespace
}  // namespace desktop
