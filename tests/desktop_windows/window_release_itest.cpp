// Windows of the desktop layer on the test display: a closed window releases its GTK window, its
// web view and its content manager, so windows can be created again and again without a leak.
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

}  // namespace
}  // namespace desktop
