/*
 * Cuts mono audio of any nonzero input rate into 480-sample frames at 16 kHz, holding leftovers
 * between calls. When the rate differs, samples gather in a 1024-sample input buffer, go through
 * libsoxr as one chunk, and the result feeds the framing buffer. A null libsoxr handle means the
 * input is already at 16 kHz and goes straight to framing. Samples reach the sink in order, and
 * draining at the end of a recording empties both buffers.
 */
#include "audio_toolkit/audio/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "desktop/log/log.h"

namespace velmo_app_lib::audio_toolkit::audio {

namespace {
soxr_t handle(void* p) {
  return static_cast<soxr_t>(p);
}
}  // namespace

FrameResampler::FrameResampler(std::uint32_t input_rate) : input_rate_(input_rate) {
  input_.reserve(kChunkIn);
  pending_.reserve(kFrameSamples);
}

std::expected<FrameResampler, std::string> FrameResampler::create(std::uint32_t input_rate) {
  FrameResampler r(input_rate);
  // Must come before the ratio below, which divides by the rate.
  if (input_rate == 0) return std::unexpected(std::string("Failed to create resampler"));
  if (input_rate != kTargetRate) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t s = soxr_create(input_rate, kTargetRate, 1, &err, &io, &q, &rt);
    if (s == nullptr || err != nullptr) {
      if (s != nullptr) soxr_delete(s);
      return std::unexpected(std::string("Failed to create resampler"));
    }
    // From here the object owns the handle, and its destructor frees it.
    r.soxr_ = s;
    const double ratio = static_cast<double>(kTargetRate) / input_rate;
    // Room for one converted chunk plus a margin of 64: from 48000 Hz the ratio is 1/3, so 1024
    // samples give 342 rounded up, and the buffer holds 406.
    r.output_.resize(static_cast<std::size_t>(std::ceil(kChunkIn * ratio)) + 64);
  }
  return r;
}

// The source's handle becomes null, so only one of the two objects deletes it.
FrameResampler::FrameResampler(FrameResampler&& o) noexcept
    : input_rate_(o.input_rate_),
      soxr_(std::exchange(o.soxr_, nullptr)),
      input_(std::move(o.input_)),
      output_(std::move(o.output_)),
      pending_(std::move(o.pending_)) {}

FrameResampler& FrameResampler::operator=(FrameResampler&& o) noexcept {
  if (this != &o) {
    if (soxr_ != nullptr) soxr_delete(handle(soxr_));
    input_rate_ = o.input_rate_;
    soxr_ = std::exchange(o.soxr_, nullptr);
    input_ = std::move(o.input_);
    output_ = std::move(o.output_);
    pending_ = std::move(o.pending_);
  }
  return *this;
}

FrameResampler::~FrameResampler() {
  if (soxr_ != nullptr) soxr_delete(handle(soxr_));
}

// Between calls `pending_` holds fewer than 480 samples. With 100 pending, 1000 new ones complete
// a frame with 380, fill another with 480 and leave 140. The sink gets a view of `pending_`, which
// is cleared right after, so it must copy what it wants to keep.
void FrameResampler::frame(std::span<const float> data, const FrameSink& sink) {
  while (!data.empty()) {
    const std::size_t n = std::min(kFrameSamples - pending_.size(), data.size());
    pending_.insert(pending_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (pending_.size() == kFrameSamples) {
      sink(pending_);
      pending_.clear();
    }
  }
}

void FrameResampler::process_input(const FrameSink& sink) {
  std::size_t idone = 0;
  std::size_t odone = 0;
  soxr_error_t err = soxr_process(handle(soxr_), input_.data(), input_.size(), &idone,
                                  output_.data(), output_.size(), &odone);
  // Cleared before the error check, so a failed chunk is dropped and the next one starts from an
  // empty buffer.
  input_.clear();
  if (err != nullptr) {
    desktop::log::get("velmo_app_lib::audio_toolkit::audio::resampler")
        .warn("Resampler error: {}", err);
    return;
  }
  frame(std::span<const float>(output_.data(), odone), sink);
}

void FrameResampler::push(std::span<const float> data, const FrameSink& sink) {
  if (soxr_ == nullptr) {
    frame(data, sink);
    return;
  }
  while (!data.empty()) {
    const std::size_t n = std::min(kChunkIn - input_.size(), data.size());
    input_.insert(input_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (input_.size() == kChunkIn) process_input(sink);
  }
}

// The input chunk goes first because its output may complete frames and leave a new remainder in
// `pending_`. Sending that remainder first would put samples out of order.
void FrameResampler::drain(const FrameSink& sink, bool pad_frame) {
  if (soxr_ != nullptr && !input_.empty()) {
    input_.resize(kChunkIn, 0.0f);
    process_input(sink);
  }
  if (!pending_.empty()) {
    if (pad_frame) pending_.resize(kFrameSamples, 0.0f);
    sink(pending_);
    pending_.clear();
  }
}

void FrameResampler::finish(const FrameSink& sink) {
  drain(sink, true);
}

void FrameResampler::flush(const FrameSink& sink) {
  drain(sink, false);
}

}  // namespace velmo_app_lib::audio_toolkit::audio
