// The update server's answer to a check, and the signature it names, verified against a small
// file with the key the answer must be signed with.
#include <fstream>
#include <memory>

#include "desktop/updater/minisign.h"
#include "desktop/updater/semver.h"
#include "desktop/updater/updater.h"
#include "support.h"

namespace updater = desktop::updater;

namespace {

// A key made for these inputs (its seeds are signed with it); the payload is the signed file.
constexpr const char* kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjc1MEExNTVEMzY5OUNEQwpSV1RjbkduVFZhRlE5NF"
    "ZEanFyaXVyZU1nN0dlL1NVQjIwYU5ROHdDTzA0YkNTWjhwWklRS21oRgo=";
constexpr std::string_view kPayload = "velmo";

// Answers the check with the fuzzer's bytes; nothing is downloaded.
class AnsweringTransport final : public updater::Transport {
 public:
  std::string body;
  std::expected<Text, std::string> get_text(const std::string&, std::size_t max_bytes) override {
    if (body.size() > max_bytes) return std::unexpected("too large");
    return Text{200, body};
  }
  std::expected<void, std::string> download(const std::string&, const std::filesystem::path&,
                                            std::uint64_t, const Progress&) override {
    return std::unexpected("no downloads here");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto transport = std::make_shared<AnsweringTransport>();
  static const auto payload = [] {
    auto file = velmo_fuzz::scratch_folder() / "payload";
    std::ofstream(file, std::ios::binary) << kPayload;
    return file;
  }();
  static const auto key = updater::parse_public_key(kPublicKey);
  static const auto running = updater::parse_semver("1.3.11");
  velmo_fuzz::require(key.has_value() && running.has_value(),
                      "the target's own key and version read");

  const auto text = velmo_fuzz::as_text(data, size);
  transport->body.assign(text);
  updater::UpdaterConfig config;
  config.endpoint = "https://127.0.0.1/update/{{target}}/{{arch}}/{{current_version}}";
  config.pubkey = kPublicKey;
  config.current_version = "1.3.11";
  updater::Updater updater(config, transport);
  const auto found = updater.check();
  if (found && *found) {
    const auto& update = **found;
    const auto offered = updater::parse_semver(update.version);
    velmo_fuzz::require(offered && updater::compare(*offered, *running) > 0,
                        "an offered update is newer than the running version");
    (void)updater::verify_file(*key, update.signature, payload);
  }
  (void)updater::parse_semver(text);
  return 0;
}
