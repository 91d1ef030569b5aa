// The updater against an update server on 127.0.0.1, with key pairs made for the test: what a
// check answers, a newer version installed into an install tree, and every refusal leaving the
// installed tree exactly as it was.
#include "desktop/updater/updater.h"

#include "desktop/updater/install_tree.h"
#include "desktop/updater/minisign.h"

#include "desktop_updater/update_fixture.h"
#include "lib/install_tree.h"
#include "lib/updater_wiring.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/http_client_curl.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmo_test::UpdateServer;
using Body = UpdateServer::Answer::Body;

constexpr const char* kCheckPath = "/update/linux/x86_64/1.3.11";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = velmo_test::make_key(tmp.path() / "keys", "release");
    other_key = velmo_test::make_key(tmp.path() / "keys", "stranger");
    velmo_test::make_tree(root, "1.3.11");
    velmo_test::make_tree(tmp.path() / "new", "1.4.0");
    velmo_test::pack(tmp.path() / "new", archive);
    before = velmo_test::snapshot(root);
  }

  std::shared_ptr<Updater> updater(UpdaterConfig c) {
    auto transport = std::make_shared<velmo_app_lib::HttpUpdaterTransport>(
        http, velmo_app_lib::UpdateTimeouts{2s, 500ms});
    return std::make_shared<Updater>(std::move(c), transport);
  }
  UpdaterConfig config() {
    UpdaterConfig c;
    c.endpoint = server.url("/update/{{target}}/{{arch}}/{{current_version}}");
    c.pubkey = key.pubkey;
    c.current_version = "1.3.11";
    c.install_root = root;
    c.layout = velmo_app_lib::install_tree_layout();
    return c;
  }
  // Offers the archive (as served by `mode`) with `signature`.
  void offer(const std::string& signature, Body mode = Body::Whole) {
    server.set(kCheckPath,
               {200, velmo_test::manifest("1.4.0", server.url("/files/velmo.tar.gz"), signature)});
    server.set("/files/velmo.tar.gz", {200, velmo_test::read_file(archive), mode});
  }
  // Everything beside the installed tree: only the tree itself, no staging folder left.
  std::vector<std::string> beside_root() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.parent_path()))
      out.push_back(e.path().filename().string());
    return out;
  }

  velmo_test::TempDir tmp{"velmo-updater"};
  fs::path root = tmp.path() / "opt" / "velmo";
  fs::path archive = tmp.path() / "velmo-1.4.0.tar.gz";
  velmo_test::KeyPair key, other_key;
  std::map<std::string, std::string> before;
  UpdateServer server;
  velmo_app_lib::utils::CurlHttpClient http{
      {{}, [](const char*) -> std::optional<std::string> { return std::nullopt; }, {}}};
};

TEST_F(UpdaterTest, NothingNewerAnswersNone) {
  struct Case {
    const char* name;
    UpdateServer::Answer answer;
  };
  const Case cases[] = {
      {"no content", {204, ""}},
      {"empty body", {200, "  \n"}},
      {"the same version", {200, velmo_test::manifest("1.3.11", "https://x/a.tar.gz", "c2ln")}},
      {"an older version", {200, velmo_test::manifest("1.3.9", "https://x/a.tar.gz", "c2ln")}},
      {"its pre-release", {200, velmo_test::manifest("1.3.11-rc.2", "https://x/a.tar.gz", "c2ln")}},
  };
  auto u = updater(config());
  for (const auto& c : cases) {
    server.set(kCheckPath, c.answer);
    auto r = u->check();
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_FALSE(r->has_value()) << c.name;
  }
  // The placeholders were replaced: every request went to the running version's address.
  for (const auto& p : server.requests())
    EXPECT_EQ(p, kCheckPath);
}

TEST_F(UpdaterTest, TheAddressHasItsPlaceholdersReplacedAlsoWhenPercentEncoded) {
  auto c = config();
  c.endpoint =
      "https://updates.example/u/%7B%7Btarget%7D%7D/{{arch}}/"
      "%7b%7bcurrent_version%7d%7d?v={{current_version}}";
  EXPECT_EQ(updater(c)->check_url(), "https://updates.example/u/linux/x86_64/1.3.11?v=1.3.11");
  c.endpoint = "http://updates.example/{{target}}";
  auto r = updater(c)->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the update address http://updates.example/linux is not https");
}

TEST_F(UpdaterTest, ANewerVersionIsDownloadedVerifiedAndSwappedIn) {
  offer(velmo_test::sign(key, archive));
  auto u = updater(config());
  auto found = u->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  const Update& update = **found;
  EXPECT_EQ(update.version, "1.4.0");
  EXPECT_EQ(update.to_json()["currentVersion"], "1.3.11");
  EXPECT_EQ(update.to_json()["body"], "Better");

  std::vector<std::pair<std::string, nlohmann::json>> events;
  auto r = u->download_and_install(update.rid, [&](const std::string& e, const nlohmann::json& d) {
    events.emplace_back(e, d);
  });
  ASSERT_TRUE(r) << r.error();
  // The new program is in the tree's place; the old tree and the download are gone.
  EXPECT_EQ(velmo_test::snapshot(root), velmo_test::snapshot(tmp.path() / "new"));
  EXPECT_EQ(velmo_test::output_of("'" + (root / "bin/velmo").string() + "'"), "1.4.0\n");
  EXPECT_EQ(beside_root(), std::vector<std::string>{"velmo"});

  const auto size = fs::file_size(archive);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().first, "Started");
  EXPECT_EQ(events.front().second["contentLength"], size);
  EXPECT_EQ(events.back().first, "Finished");
  std::uint64_t sum = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "Progress");
    sum += events[i].second["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, size);
  // An update is installed once.
  EXPECT_FALSE(u->download_and_install(update.rid, [](auto&&...) {}));
}

TEST_F(UpdaterTest, ADownloadWithoutALengthInstallsToo) {
  offer(velmo_test::sign(key, archive), Body::Chunked);
  auto u = updater(config());
  auto found = u->check();
  ASSERT_TRUE(found && found->has_value());
  std::vector<std::pair<std::string, nlohmann::json>> events;
  auto r = u->download_and_install(
      (*found)->rid,
      [&](const std::string& e, const nlohmann::json& d) { events.emplace_back(e, d); });
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(),
            (std::pair<std::string, nlohmann::json>{"Started", nlohmann::json::object()}));
  EXPECT_EQ(velmo_test::output_of("'" + (root / "bin/velmo").string() + "'"), "1.4.0\n");
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheInstalledTreeByteForByte) {
  const auto good = velmo_test::sign(key, archive);
  velmo_test::write_file(tmp.path() / "other.tar.gz", "something else");
  const auto of_other_file = velmo_test::sign(key, tmp.path() / "other.tar.gz");
  const auto by_other_key = velmo_test::sign(other_key, archive);
  const auto size = std::to_string(fs::file_size(archive));
  struct Case {
    const char* name;
    std::string signature;
    Body mode;
    std::string error;
  };
  const Case cases[] = {
      {"a wrong signature", of_other_file, Body::Whole,
       "refused the update 1.4.0: its signature does not match this build's public key"},
      {"another key's signature", by_other_key, Body::Whole,
       "refused the update 1.4.0: it is signed with the key " +
           key_id_text(parse_public_key(other_key.pubkey)->key_id) +
           ", not with this build's key " + key_id_text(parse_public_key(key.pubkey)->key_id)},
      {"a truncated download", good, Body::Cut, " of " + size + " bytes"},
      {"a server that stops answering", good, Body::Stall,
       "request timed out: no data received for 0.5 s"},
      // A genuine older release offered under a newer number: the signed version decides.
      {"an older release offered as newer",
       velmo_test::sign(key, archive, false, velmo_test::release_comment("1.3.9")), Body::Whole,
       "refused the update 1.4.0: it is signed as version 1.3.9, not as the offered 1.4.0"},
      {"a release of the same number with other build metadata",
       velmo_test::sign(key, archive, false, velmo_test::release_comment("1.4.0+old")), Body::Whole,
       "it is signed as version 1.4.0+old, not as the offered 1.4.0"},
      {"a signature naming no version", velmo_test::sign(key, archive, false, "velmo test"),
       Body::Whole, "refused the update 1.4.0: its signed comment names no version"},
  };
  for (const auto& c : cases) {
    offer(c.signature, c.mode);
    auto u = updater(config());
    auto found = u->check();
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto r = u->download_and_install((*found)->rid, [](auto&&...) {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_EQ(velmo_test::snapshot(root), before) << c.name;
    EXPECT_EQ(beside_root(), std::vector<std::string>{"velmo"}) << c.name;
  }
}

TEST_F(UpdaterTest, AnUpdateWithoutSignatureIsNotOffered) {
  offer("");
  auto r = updater(config())->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused the update 1.4.0: it has no signature");
}

TEST_F(UpdaterTest, OnlyAnInstalledTreeOfTheProgramsOwnIsReplaced) {
  offer(velmo_test::sign(key, archive));
  // Run from the build tree: nothing to replace.
  auto c = config();
  c.install_root.reset();
  auto u = updater(c);
  auto found = u->check();
  ASSERT_TRUE(found && found->has_value());
  auto r = u->download_and_install((*found)->rid, [](auto&&...) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "refused the update 1.4.0: this program runs from its build tree; only an installed "
            "program is updated");
  // A shared prefix such as /usr/local, with other programs in it: refused before any download.
  velmo_test::write_file(root / "bin/other-program", "x", fs::perms(0755));
  before = velmo_test::snapshot(root);
  u = updater(config());
  found = u->check();
  ASSERT_TRUE(found && found->has_value());
  r = u->download_and_install((*found)->rid, [](auto&&...) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("holds bin/other-program, which belongs to no install"),
            std::string::npos)
      << r.error();
  EXPECT_EQ(velmo_test::snapshot(root), before);
  for (const auto& p : server.requests())
    EXPECT_EQ(p, kCheckPath);
}

TEST_F(UpdaterTest, WithoutEndpointOrKeyThereIsNoUpdateServiceAndItIsLoggedOnce) {
  velmo_test::LogCapture log;
  for (auto drop : {&UpdaterConfig::endpoint, &UpdaterConfig::pubkey}) {
    auto c = config();
    c.*drop = "";
    auto u = updater(c);
    EXPECT_FALSE(u->configured());
    auto r = u->check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotConfigured);
    auto i = u->download_and_install(1, [](auto&&...) {});
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error(), kNotConfigured);
  }
  EXPECT_TRUE(server.requests().empty());
  const auto text = log.text();
  std::size_t count = 0;
  for (auto at = text.find(kNotConfigured); at != std::string::npos;
       at = text.find(kNotConfigured, at + 1))
    ++count;
  EXPECT_LE(count, 1u) << text;
}

TEST_F(UpdaterTest, AnswersThatAreNoUpdatesAreErrors) {
  struct Case {
    UpdateServer::Answer answer;
    std::string error;
  };
  // Added one by one: GCC 12 takes the strings of a braced table of these for uninitialised.
  std::vector<Case> cases;
  const auto add = [&](int status, std::string body, std::string error) {
    cases.push_back({{status, std::move(body)}, std::move(error)});
  };
  add(500, "oops", "the update server answered with status 500");
  add(200, "{not json", "the update server's answer names no version");
  add(200, "{\"version\":\"next\"}", "the update server offers an invalid version: next");
  add(200, "{\"version\":\"1.4.0\",\"platforms\":{\"windows-x86_64\":{}}}",
      "the update server offers version 1.4.0 without a package for linux-x86_64");
  add(200, velmo_test::manifest("1.4.0", "http://mirror.example/a.tar.gz", "c2ln"),
      "refused the update 1.4.0: its address http://mirror.example/a.tar.gz is not https");
  // Plain http is for this machine alone: a host that only begins with its address is another.
  for (const char* url : {"https://", "http://127.0.0.1.mirror.example/a.tar.gz",
                          "http://localhost.mirror.example/a.tar.gz"}) {
    add(200, velmo_test::manifest("1.4.0", url, "c2ln"),
        "refused the update 1.4.0: its address " + std::string(url) + " is not https");
  }
  // The host is what libcurl reads: "127.0.0.1:1" before an "@" is user information.
  add(200, velmo_test::manifest("1.4.0", "http://127.0.0.1:1@mirror.example/a.tar.gz", "c2ln"),
      "refused the update 1.4.0: its address http://127.0.0.1:1@mirror.example/a.tar.gz holds "
      "user information");
  add(200, std::string(70000, ' ') + "{}", "the answer is larger than 65536 bytes");
  auto u = updater(config());
  for (const auto& c : cases) {
    server.set(kCheckPath, c.answer);
    auto r = u->check();
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  auto c = config();
  c.endpoint = "http://127.0.0.1:1/update";
  auto r = updater(c)->check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot reach the update server: ")) << r.error();
}

TEST(UpdateAddress, HttpsOrPlainHttpToThisMachineWithoutUserInformation) {
  struct Case {
    const char* url;
    const char* refusal;  // none: allowed
  };
  const Case cases[] = {
      {"https://updates.example/u/linux", nullptr},
      {"http://127.0.0.1:8080/update", nullptr},
      {"http://localhost/update", nullptr},
      {"http://LocalHost:9/update", nullptr},
      {"http://[::1]:8080/update", nullptr},
      {"http://mirror.example/a.tar.gz", "is not https"},
      {"http://127.0.0.1.mirror.example/a", "is not https"},
      {"http://[::1].mirror.example/a", "is not https"},
      {"http://127.0.0.1:1@mirror.example/a", "holds user information"},
      {"http://localhost@mirror.example/a", "holds user information"},
      {"http://127.0.0.1:80:x@mirror.example/a", "holds user information"},
      {"https://user:secret@updates.example/a", "holds user information"},
      {"http://:@127.0.0.1/a", "holds user information"},
      {"ftp://127.0.0.1/a", "is not https"},
      {"file:///etc/passwd", "is not https"},
      {"https://", "is not https"},
      {"", "is not https"},
      {"updates.example/a", "is not https"},
      {"http://127.0.0.1 /a", "is not https"},
  };
  for (const auto& c : cases) {
    auto r = check_update_address(c.url);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.url << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.refusal) << c.url;
    }
  }
}

TEST_F(UpdaterTest, EveryRedirectIsHeldToTheAddressRule) {
  const auto signature = velmo_test::sign(key, archive);
  // The check itself redirected elsewhere over plain http: not followed.
  server.set(kCheckPath, {302, "", Body::Whole, "http://mirror.example/update"});
  auto r = updater(config())->check();
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.error().find("redirect refused: the address 'http://mirror.example/update' is not https"),
      std::string::npos)
      << r.error();

  struct Case {
    const char* name;
    std::string location;
    std::string error;
  };
  const Case cases[] = {
      {"plain http elsewhere", "http://mirror.example/velmo.tar.gz", "is not https"},
      {"user information", "http://127.0.0.1:1@mirror.example/velmo.tar.gz",
       "holds user information"},
      {"another scheme", "ftp://127.0.0.1/velmo.tar.gz", ""},
  };
  for (const auto& c : cases) {
    server.set(kCheckPath,
               {200, velmo_test::manifest("1.4.0", server.url("/files/moved"), signature)});
    server.set("/files/moved", {302, "", Body::Whole, c.location});
    auto u = updater(config());
    auto found = u->check();
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto i = u->download_and_install((*found)->rid, [](auto&&...) {});
    ASSERT_FALSE(i) << c.name;
    EXPECT_NE(i.error().find(c.error), std::string::npos) << c.name << ": " << i.error();
    EXPECT_EQ(velmo_test::snapshot(root), before) << c.name;
  }
  for (const auto& p : server.requests())
    EXPECT_TRUE(p == kCheckPath || p == "/files/moved") << p;

  // A redirect that keeps to the rule is followed.
  server.set("/files/moved", {302, "", Body::Whole, server.url("/files/velmo.tar.gz")});
  server.set("/files/velmo.tar.gz", {200, velmo_test::read_file(archive)});
  auto u = updater(config());
  auto found = u->check();
  ASSERT_TRUE(found && found->has_value());
  auto i = u->download_and_install((*found)->rid, [](auto&&...) {});
  ASSERT_TRUE(i) << i.error();
  EXPECT_EQ(velmo_test::output_of("'" + (root / "bin/velmo").string() + "'"), "1.4.0\n");
}

TEST_F(UpdaterTest, TheUnpackedSizeIsBoundedByTheDownloadsSize) {
  // 8 MiB of zeros pack to a few KiB: far more than ten times the download.
  velmo_test::write_file(tmp.path() / "new/share/velmo/padding.bin", std::string(8 << 20, '\0'));
  velmo_test::pack(tmp.path() / "new", archive);
  ASSERT_LT(fs::file_size(archive), 100u << 10);
  offer(velmo_test::sign(key, archive));
  auto u = updater(config());
  auto found = u->check();
  ASSERT_TRUE(found && found->has_value());
  auto r = u->download_and_install((*found)->rid, [](auto&&...) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("its contents are too large"), std::string::npos) << r.error();
  EXPECT_EQ(velmo_test::snapshot(root), before);
  EXPECT_EQ(beside_root(), std::vector<std::string>{"velmo"});
  EXPECT_EQ(unpack_bound(0), 1u << 20);
  EXPECT_EQ(unpack_bound(100u << 20), 1000u << 20);
  EXPECT_EQ(unpack_bound(~0ull), ~0ull);
}

TEST_F(UpdaterTest, StagingFoldersOfKilledUpdatesAreRemovedAtStart) {
  const auto parent = root.parent_path();
  const auto stale = parent / ".velmo.update-999999999-0badf00d";
  const auto live = parent / (".velmo.update-" + std::to_string(::getpid()) + "-00000001");
  velmo_test::write_file(stale / "tree/bin/velmo", "half");
  velmo_test::write_file(live / "update.tar", "running");
  velmo_test::write_file(parent / ".other.update-999999999-1/x", "not ours");
  auto u = updater(config());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live / "update.tar"));
  EXPECT_TRUE(fs::exists(parent / ".other.update-999999999-1/x"));
  EXPECT_EQ(velmo_test::snapshot(root), before);
}

TEST_F(UpdaterTest, TheUpdatedTreeKeepsTheInstalledTreesModes) {
  fs::permissions(root, fs::perms(0750));
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const auto bin = mode_of(root / "bin");
  offer(velmo_test::sign(key, archive));
  auto u = updater(config());
  auto found = u->check();
  ASSERT_TRUE(found && found->has_value());
  auto r = u->download_and_install((*found)->rid, [](auto&&...) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode_of(root), 0750u);  // not the staging folder's 0700
  EXPECT_EQ(mode_of(root / "bin"), bin);
  EXPECT_EQ(mode_of(root / "bin/velmo"), 0755u);
  EXPECT_EQ(mode_of(root / "share/velmo/sounds/bubble_start.wav"), 0644u);
}

}  // namespace
}  // namespace desktop::updater
