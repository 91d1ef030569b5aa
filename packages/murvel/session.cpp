#include "murvel/session.h"

namespace murvel {

std::expected<sonvek::ort::Session, std::string> create_session(
    const std::filesystem::path& model) {
  sonvek::ort::SessionOptions options;
  options.graph_optimization_level = 99;
  options.intra_op_threads = 1;
  options.inter_op_threads = 1;
  // The model's tensors are a few kilobytes: plain allocations, no arena kept between runs.
  options.cpu_arena = false;
  auto session = sonvek::ort::Session::open(model, options);
  if (!session) return std::unexpected(session.error().message);
  return std::move(*session);
}

}  // namespace murvel
