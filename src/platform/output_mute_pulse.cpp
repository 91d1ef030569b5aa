// The default sink's mute switch on the PulseAudio server.
#include <pulse/pulseaudio.h>

#include "platform/audio_host_pulse_connection.h"
#include "platform/output_mute.h"

namespace velmo_app_lib::platform {

namespace {

using pulse::Connection;

// Shared by is_muted() and on_sink(): the callback fills `muted` and signals through `connection`.
struct MuteQuery {
  Connection* connection = nullptr;
  std::optional<bool> muted;
};

// PulseAudio calls this with the sink and eol 0, then with a non-zero eol: positive at the end of
// the list, negative on failure. Only that closing call signals, so `muted` is already set by
// then.
void on_sink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  auto* q = static_cast<MuteQuery*>(userdata);
  if (eol == 0 && i != nullptr) q->muted = i->mute != 0;
  if (eol != 0) Connection::signal(q->connection);
}

void on_done(pa_context*, int, void* userdata) {
  Connection::signal(userdata);
}

class PulseOutputMute final : public OutputMute {
 public:
  std::optional<bool> is_muted() override {
    auto c = Connection::connect("Velmo");
    if (!c) return std::nullopt;
    MuteQuery q{c->get(), std::nullopt};
    if (!(*c)->run([&](pa_context* ctx) {
          // The server resolves this special name, so the answer follows whichever sink is the
          // default at that moment.
          return pa_context_get_sink_info_by_name(ctx, "@DEFAULT_SINK@", on_sink, &q);
        })) {
      return std::nullopt;
    }
    // Still empty when no sink was reported, which keeps "unknown" apart from "not muted".
    return q.muted;
  }

  void set_muted(bool mute) override {
    auto c = Connection::connect("Velmo");
    if (!c) return;
    Connection* conn = c->get();
    conn->run([&](pa_context* ctx) {
      return pa_context_set_sink_mute_by_name(ctx, "@DEFAULT_SINK@", mute ? 1 : 0, on_done, conn);
    });
  }
};

}  // namespace

std::shared_ptr<OutputMute> pulse_output_mute() {
  return std::make_shared<PulseOutputMute>();
}

void set_system_mute(bool mute) {
  PulseOutputMute().set_muted(mute);
}

}  // namespace velmo_app_lib::platform
