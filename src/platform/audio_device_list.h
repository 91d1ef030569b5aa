// The sound server's devices as last listed, kept up to date by a feed of the server's device
// changes, so that asking for them needs no round trip to the server (the audio settings page
// asks on the main thread).
#pragma once

#include <functional>
#include <memory>

#include "platform/audio_host.h"

namespace velmo_app_lib::platform {

// Calls `changed` from a thread of its own whenever a device or a default may have changed: once
// when it has connected, after every event and when the connection is lost. Destroying it stops
// it; no call runs afterwards.
class DeviceChangeFeed {
 public:
  virtual ~DeviceChangeFeed() = default;
};
using DeviceChangeFeedFactory =
    std::function<std::unique_ptr<DeviceChangeFeed>(std::function<void()> changed)>;

// The PulseAudio subscription to sink, source and server changes; it connects again two seconds
// after the server went away or could not be reached.
std::unique_ptr<DeviceChangeFeed> pulse_device_change_feed(std::function<void()> changed);

// An AudioHost whose device lists and defaults answer at once from a list that a thread of its
// own reads through `inner` at the start and after each change the feed reports; every other
// call goes to `inner`. Until the first listing has ended the lists fail with "the device list
// is being read" and there are no defaults.
std::shared_ptr<AudioHost> listed_audio_host(std::shared_ptr<AudioHost> inner,
                                             const DeviceChangeFeedFactory& feed);

}  // namespace velmo_app_lib::platform
