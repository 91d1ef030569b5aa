// The desktop libraries work in the private test desktop: a webview loads a page, the sound
// server records speech from the virtual microphone, and a secret round-trips through the keyring.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(DesktopSmoke, WebviewLoadsAPageAndRunsItsScript) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);

  // Shared by the title callback and the timeout. Both quit the loop, and finished tells which of
  // them did.
  struct State {
    GMainLoop* loop;
    bool finished = false;
  } state{g_main_loop_new(nullptr, FALSE)};
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. The
  // title can be null, so it is tested before the comparison.
  g_signal_connect(view, "notify::title", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, State* s) {
                     const char* title = webkit_web_view_get_title(v);
                     if (title && std::string(title) == "script ran") {
                       s->finished = true;
                       g_main_loop_quit(s->loop);
                     }
                   }),
                   &state);
  guint timeout = g_timeout_add_seconds(
      30,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state.loop);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body><p>Velmo</p><script>document.title='script ran'</script>"
                            "</body></html>",
                            "about:blank");
  g_main_loop_run(state.loop);
  // After success the timeout is still pending and would later use the freed loop. If it fired, it
  // has already removed itself, and removing it again would make GLib log an error.
  if (state.finished) g_source_remove(timeout);
  EXPECT_TRUE(state.finished);
  gtk_widget_destroy(window);
  g_main_loop_unref(state.loop);
}

TEST(DesktopSmoke, VirtualMicrophoneRecordsSpeech) {
  const char* sink = std::getenv("VELMO_MIC_SINK");
  ASSERT_NE(sink, nullptr) << "run inside scripts/with-desktop";
  std::string wav = std::filesystem::temp_directory_path() / "velmo-smoke-speech.wav";
  ASSERT_EQ(std::system(("espeak-ng -w " + wav + " 'hello from the velmo test desktop'").c_str()),
            0);

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  // 16000 samples of 4 bytes are 64000 bytes a second; a fiftieth of that is 1280 bytes, or 320
  // samples.
  attr.fragsize = 16000 * 4 / 50;  // 20 ms
  int error = 0;
  pa_simple* rec = pa_simple_new(nullptr, "velmo-smoke", PA_STREAM_RECORD, nullptr, "smoke", &spec,
                                 nullptr, &attr, &error);
  ASSERT_NE(rec, nullptr) << pa_strerror(error);

  // Plays on its own thread because the read below blocks until all three seconds, 48000 samples,
  // have arrived. The recording stream is opened first so that the start of the speech isn't
  // missed.
  std::thread player([&] { std::system(("paplay -d " + std::string(sink) + " " + wav).c_str()); });
  std::vector<float> samples(16000 * 3);
  int rc = pa_simple_read(rec, samples.data(), samples.size() * sizeof(float), &error);
  // Joined before the assertion on rc: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process. The file is removed only once the player has
  // finished with it.
  player.join();
  pa_simple_free(rec);
  std::filesystem::remove(wav);
  ASSERT_EQ(rc, 0) << pa_strerror(error);

  double sum = 0;
  for (float s : samples)
    sum += double(s) * s;
  // The mean covers the whole recording, pauses included. Full scale is 1.0 and pure silence gives
  // 0, so 0.01 is a low bar that an empty recording still fails.
  double rms = std::sqrt(sum / samples.size());
  EXPECT_GT(rms, 0.01) << "speech should reach the virtual microphone";
}

const SecretSchema* smoke_schema() {
  // Static, so the returned pointer stays valid after the call. The entry with a null name ends
  // the attribute list.
  static const SecretSchema schema = {
      "com.tarvikstudios.velmo.SmokeTest",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

TEST(DesktopSmoke, SecretRoundTripsThroughTheKeyring) {
  GError* error = nullptr;
  // The attribute pairs are variadic and must end with nullptr. Lookup and clear find the item by
  // the same pair, "purpose" and "smoke".
  gboolean stored =
      secret_password_store_sync(smoke_schema(), SECRET_COLLECTION_DEFAULT, "velmo smoke",
                                 "s3cret-value", nullptr, &error, "purpose", "smoke", nullptr);
  ASSERT_TRUE(stored) << (error ? error->message : "");
  gchar* found =
      secret_password_lookup_sync(smoke_schema(), nullptr, &error, "purpose", "smoke", nullptr);
  ASSERT_NE(found, nullptr) << (error ? error->message : "");
  EXPECT_STREQ(found, "s3cret-value");
  // The caller owns the returned password and frees it with libsecret's own function, which also
  // wipes the memory.
  secret_password_free(found);
  // Clearing also keeps the item from staying in the keyring for a later run. The final lookup
  // then gives null because nothing matches.
  EXPECT_TRUE(
      secret_password_clear_sync(smoke_schema(), nullptr, &error, "purpose", "smoke", nullptr));
  EXPECT_EQ(
      secret_password_lookup_sync(smoke_schema(), nullptr, &error, "purpose", "smoke", nullptr),
      nullptr);
}

}  // namespace
