// Downloads one model file through ModelManager (transfer, SHA-256 while it arrives, rename) and
// prints the wall time: bench_model_download URL SHA256 APP_DATA_DIR
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "managers/model/model_manager.h"
#include "utils/http_client_curl.h"

using namespace velmo_app_lib;

// Stdout carries only the seconds, with three decimals. Usage errors end with status 2, and a
// failed setup or download with 1, its message on stderr.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URL SHA256 APP_DATA_DIR\n", argv[0]);
    return 2;
  }
  managers::model::ModelInfo info;
  info.id = "bench";
  info.name = "bench";
  info.filename = "bench.bin";
  info.url = argv[1];
  info.expected_sha256 = argv[2];
  managers::model::ModelManagerContext c;
  c.app_data_dir = argv[3];
  c.catalogue = std::vector{info};
  c.http = []() -> utils::HttpClient& { return utils::default_http_client(); };
  auto m = managers::model::ModelManager::create(c);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().text().c_str());
    return 1;
  }
  // Clears the result of an earlier run before the clock starts. A missing file is no error here,
  // but this overload throws on other failures, such as a denied removal.
  std::filesystem::remove(std::filesystem::path(argv[3]) / "models" / "bench.bin");
  auto start = std::chrono::steady_clock::now();
  auto r = (*m)->download_model("bench");
  // Read before the result is checked, so printing an error is never timed.
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
