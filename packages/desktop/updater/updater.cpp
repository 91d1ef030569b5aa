/*
 * Finds, downloads, verifies and installs updates of the program, and offers this to its pages as
 * a service. A check asks the endpoint, filters the answer and stores an accepted offer under a
 * number; the install takes that number and works in a staging folder until the final swap of
 * trees. The mutex guards the stored offers, the number counter and the installing flag, and is
 * not held during network or file work. What gets installed is decided by the signed comment's
 * version, checked again after the download, and not by the server's answer alone.
 */
#include "desktop/updater/updater.h"

#include "desktop/log/log.h"
#include "desktop/updater/install_tree.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/semver.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <pthread.h>  // thread names

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace desktop::updater {
namespace {

using json = nlohmann::json;
constinit log::Target logger{"desktop::updater"};

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
// Offers kept for a later install; beyond this number the oldest are forgotten.
constexpr std::size_t kMaxFound = 16;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a value that contains the placeholder is not
  // replaced again. `from` must not be empty, or the loop would not end.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::unexpected<std::string> not_configured() {
  // The warning is logged once per process, while the error is returned to every caller.
  static std::once_flag once;
  std::call_once(once, [] { logger().warn("{}", kNotConfigured); });
  return std::unexpected(std::string(kNotConfigured));
}

// The version that a release's trusted comment names: "velmo <version> <platform> <file>".
std::optional<SemVer> signed_version(std::string_view comment) {
  constexpr std::string_view kProgram = "velmo ";
  if (!comment.starts_with(kProgram)) return std::nullopt;
  comment.remove_prefix(kProgram.size());
  // "velmo 1.4.0 linux-x86_64 a.tar.gz" gives 1.4.0. Without a second blank, find returns npos and
  // the whole rest is parsed.
  return parse_semver(comment.substr(0, comment.find(' ')));
}

}  // namespace

std::expected<void, std::string> check_update_address(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  // curl_url_get hands out allocated strings that must be released with curl_free, which accepts
  // null for a part that was never filled.
  struct Part {
    char* text = nullptr;
    ~Part() { curl_free(text); }
  };
  const std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  const std::string text(url);
  // An embedded zero would end the C string early, and libcurl would then judge a shorter address
  // than the one in `url`. Without flags the parser does not guess a missing scheme, so an address
  // without one is refused.
  if (!u || text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected("is not https");
  }
  Part scheme, host, user, password;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK || !*host.text) {
    return std::unexpected("is not https");
  }
  // Credentials in the address would go to whatever host follows them.
  if (curl_url_get(u.get(), CURLUPART_USER, &user.text, 0) == CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PASSWORD, &password.text, 0) == CURLUE_OK) {
    return std::unexpected("holds user information");
  }
  std::string name = host.text;
  // Host names ignore case, so "LOCALHOST" has to match the list below.
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view s = scheme.text;
  if (s == "https") return {};
  // The whole host is compared, not a prefix, so a longer name that merely begins with "localhost"
  // is refused. libcurl gives an IPv6 host with its brackets.
  if (s == "http" && (name == "127.0.0.1" || name == "localhost" || name == "[::1]")) return {};
  return std::unexpected("is not https");
}

json Update::to_json() const {
  // The address and the signature are left out: a page hands back only `rid`, and the install
  // reads both from the stored offer.
  return {{"rid", rid},
          {"version", version},
          {"currentVersion", current_version},
          {"date", date},
          {"body", notes}};
}

Updater::Updater(UpdaterConfig config, std::shared_ptr<Transport> transport)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      configured_(!config_.endpoint.empty() && !config_.pubkey.empty() && transport_) {
  // This happens even when updates are not configured; it needs only the installed tree.
  if (config_.install_root) remove_stale_staging_folders(*config_.install_root);
}

std::string Updater::check_url() const {
  std::string url = config_.endpoint;
  const std::pair<std::string_view, const std::string*> values[] = {
      {"current_version", &config_.current_version},
      {"target", &config_.target},
      {"arch", &config_.arch}};
  for (const auto& [name, value] : values) {
    // Doubled braces stand for one in a format string, so this yields "{{target}}". With the
    // default target and arch, "/{{target}}/{{arch}}" becomes "/linux/x86_64".
    replace_all(url, fmt::format("{{{{{}}}}}", name), *value);
    replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), *value);
    replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), *value);
  }
  return url;
}

std::expected<std::optional<Update>, std::string> Updater::check() {
  if (!configured_) return not_configured();
  // The key is not used here, but a build with an unreadable one fails before the network is
  // asked, not after a download.
  if (auto key = parse_public_key(config_.pubkey); !key) return std::unexpected(key.error());
  const auto current = parse_semver(config_.current_version);
  if (!current) {
    return std::unexpected(
        fmt::format("the running version {} is not a semantic version", config_.current_version));
  }
  const auto url = check_url();
  if (auto allowed = check_update_address(url); !allowed) {
    return std::unexpected(fmt::format("the update address {} {}", url, allowed.error()));
  }
  auto answer = transport_->get_text(url, kMaxAnswerBytes);
  if (!answer)
    return std::unexpected(fmt::format("cannot reach the update server: {}", answer.error()));
  if (answer->status == 204) return std::nullopt;
  if (answer->status != 200) {
    return std::unexpected(
        fmt::format("the update server answered with status {}", answer->status));
  }
  if (answer->body.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and so ends
  // in the error below.
  const json doc = json::parse(answer->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("version") || !doc["version"].is_string()) {
    return std::unexpected("the update server's answer names no version");
  }
  const auto text = doc["version"].get<std::string>();
  const auto offered = parse_semver(text);
  if (!offered) {
    return std::unexpected(fmt::format("the update server offers an invalid version: {}", text));
  }
  // Equal precedence counts as nothing newer: build metadata is ignored, so 1.4.0+b does not
  // replace 1.4.0.
  if (compare(*offered, *current) <= 0) return std::nullopt;

  const auto platform = fmt::format("{}-{}", config_.target, config_.arch);
  // Points into `doc`, which must outlive its use below. It stays null when the answer has no
  // object for this platform.
  const json* entry = nullptr;
  if (auto p = doc.find("platforms"); p != doc.end() && p->is_object()) {
    if (auto e = p->find(platform); e != p->end() && e->is_object()) entry = &*e;
  }
  if (!entry || !entry->contains("url") || !(*entry)["url"].is_string()) {
    return std::unexpected(fmt::format(
        "the update server offers version {} without a package for {}", text, platform));
  }
  Update u;
  // The normalised form is stored, so an offered "v1.4.0" becomes "1.4.0" and can be matched with
  // the signed version later.
  u.version = offered->to_string();
  u.current_version = config_.current_version;
  u.url = (*entry)["url"].get<std::string>();
  if (auto s = entry->find("signature"); s != entry->end() && s->is_string()) {
    u.signature = s->get<std::string>();
  }
  if (u.signature.find_first_not_of(" \t\r\n") == std::string::npos) {
    return std::unexpected(fmt::format("refused the update {}: it has no signature", u.version));
  }
  // The package may be on another host than the endpoint, so its address has to pass the same rule
  // by itself.
  if (auto allowed = check_update_address(u.url); !allowed) {
    return std::unexpected(
        fmt::format("refused the update {}: its address {} {}", u.version, u.url, allowed.error()));
  }
  if (auto d = doc.find("pub_date"); d != doc.end() && d->is_string())
    u.date = d->get<std::string>();
  if (auto n = doc.find("notes"); n != doc.end() && n->is_string()) u.notes = n->get<std::string>();

  std::lock_guard lock(mutex_);
  // Numbers only grow and the map is ordered by them, so begin() is the oldest offer: storing
  // number 17 drops number 1.
  u.rid = next_rid_++;
  found_[u.rid] = u;
  while (found_.size() > kMaxFound)
    found_.erase(found_.begin());
  logger().info("Update {} found (running {})", u.version, u.current_version);
  return u;
}

std::expected<void, std::string> Updater::download_and_install(int rid,
                                                               const DownloadEvent& on_event) {
  if (!configured_) return not_configured();
  Update update;
  {
    // The lookup and the setting of the flag share one lock, so two calls cannot both start an
    // install. The offer is copied because a check running meanwhile may drop it from the map.
    std::lock_guard lock(mutex_);
    auto it = found_.find(rid);
    if (it == found_.end())
      return std::unexpected(fmt::format("no check found the update {}", rid));
    if (installing_) return std::unexpected("an update is already being installed");
    update = it->second;
    installing_ = true;
  }
  // Clears the flag on every way out from here. It is declared before the staging cleanup and so
  // destroyed after it: a second install cannot start while the folder is still being removed.
  struct Done {
    Updater* u;
    ~Done() {
      std::lock_guard lock(u->mutex_);
      u->installing_ = false;
    }
  } done{this};
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("refused the update {}: {}", update.version, why));
  };

  if (!config_.install_root) {
    return refuse("this program runs from its build tree; only an installed program is updated");
  }
  const auto root = *config_.install_root;
  // The swap replaces the whole tree, so a root holding entries outside the layout is refused
  // before anything is downloaded.
  if (auto r = check_tree(root, config_.layout); !r) return refuse(r.error());
  auto key = parse_public_key(config_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto staging = make_staging_folder(root);
  if (!staging) return refuse(staging.error());
  // Removes the archive and a partly unpacked tree after a failure, and after a successful swap
  // also the previous tree, which swap_in leaves in this folder. The error_code keeps the
  // destructor from throwing.
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (ec) logger().warn("Could not remove {}: {}", folder.string(), ec.message());
    }
  } cleanup{*staging};

  // Download, with the progress coalesced.
  const auto file = *staging / "update.tar";
  std::uint64_t reported = 0;
  auto last = std::chrono::steady_clock::now();
  // Sends only what is new since the last event. With 10000 bytes after 20 ms, 50000 after 60 ms
  // and 60000 at the end, the pages get 50000 and then 10000, which add up to the total.
  auto flush = [&](std::uint64_t received) {
    if (received > reported) {
      on_event("Progress", {{"chunkLength", received - reported}});
      reported = received;
    }
    last = std::chrono::steady_clock::now();
  };
  Transport::Progress progress;
  progress.on_start = [&](std::optional<std::uint64_t> length) {
    json data = json::object();
    if (length) data["contentLength"] = *length;
    on_event("Started", data);
    last = std::chrono::steady_clock::now();
  };
  std::uint64_t received_total = 0;
  progress.on_progress = [&](std::uint64_t received) {
    // Recorded even when no event is due, so that the flush after the download can report the
    // rest.
    received_total = received;
    if (std::chrono::steady_clock::now() - last >= progress_interval) flush(received);
  };
  logger().info("Downloading the update {}", update.version);
  if (auto r = transport_->download(update.url, file, config_.max_download_bytes, progress); !r) {
    // The remainder is reported on failure too, which keeps the sum of the lengths equal to the
    // bytes received.
    flush(received_total);
    return refuse(fmt::format("the download failed: {}", r.error()));
  }
  flush(received_total);
  // This ends the download, not the update: the checks below can still refuse it, and the caller
  // learns that from the result.
  on_event("Finished", json::object());

  // Nothing is unpacked before the signature is checked.
  auto verified = verify_file(*key, update.signature, file);
  if (!verified) return refuse(verified.error().message);
  // The signature covers the version in its trusted comment, not the one the server offers:
  // an older release offered under a newer number would otherwise be installed.
  const auto signed_as = signed_version(*verified);
  if (!signed_as) return refuse("its signed comment names no version");
  const auto offered = parse_semver(update.version);
  const auto current = parse_semver(config_.current_version);
  // The texts are compared, so build metadata counts here, unlike in compare: a package signed as
  // 1.4.0+a does not pass for an offered 1.4.0+b.
  if (!offered || signed_as->to_string() != offered->to_string()) {
    return refuse(fmt::format("it is signed as version {}, not as the offered {}",
                              signed_as->to_string(), update.version));
  }
  // The check made this comparison with the offered version; here the signed one has to be newer
  // than the running one.
  if (!current || compare(*signed_as, *current) <= 0) {
    return refuse(
        fmt::format("it is not newer than the running version {}", config_.current_version));
  }
  std::error_code size_error;
  const auto archive_bytes = std::filesystem::file_size(file, size_error);

  const auto tree = *staging / "tree";
  struct stat st {};
  // The new tree takes over the permissions of the old root, or 0755 when they cannot be read.
  const mode_t mode = ::stat(root.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  // Only the owner can enter the tree while it is being filled; the final mode is set just before
  // the swap.
  if (::mkdir(tree.c_str(), 0700) != 0) return refuse(std::strerror(errno));
  UnpackLimits limits;
  // An unknown size counts as 0, which leaves the lower bound of 1 MiB. A 50 MB archive may unpack
  // to 500 MB.
  limits.max_bytes = unpack_bound(size_error ? 0 : archive_bytes);
  if (auto r = unpack_archive(file, tree, config_.layout, limits); !r) return refuse(r.error());
  std::error_code ec;
  // A failure here does not matter, since the archive lies beside the new tree and goes with the
  // staging folder.
  std::filesystem::remove(file, ec);
  const auto program = tree / "bin" / "velmo";
  // An archive can be signed and fit the layout and still lack the program, so the swap waits
  // until an executable regular file and the data folder are there.
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR) ||
      !std::filesystem::is_directory(tree / "share" / "velmo", ec)) {
    return refuse("the archive holds no program (bin/velmo and share/velmo)");
  }
  ::chmod(tree.c_str(), mode);
  // The first step that touches the installed tree; every check has to come before it.
  if (auto r = swap_in(tree, root); !r) return refuse(r.error());
  logger().info("Installed the update {} in {}", update.version, root.string());
  // Destroyed before `done`, whose destructor takes the same mutex; holding the lock any longer
  // would block it forever.
  std::lock_guard lock(mutex_);
  // Offers found before the install are void, so their numbers are refused until a new check.
  found_.clear();
  return {};
}

Service updater_service(std::function<std::shared_ptr<Updater>(App&)> make) {
  // The commands are registered before the updater exists, so they share this outer pointer, which
  // init fills. Init therefore has to run before a command is called.
  auto holder = std::make_shared<std::shared_ptr<Updater>>();
  Service s;
  s.name = "updater";
  s.init = [holder, make = std::move(make)](App& app) -> std::expected<void, std::string> {
    *holder = make(app);
    return {};
  };
  s.commands["check"] = [holder](ServiceCall& c) {
    auto updater = *holder;
    ResponderPtr responder = c.responder;
    // The check blocks on the network, so it runs as a task; the copied pointer keeps the updater
    // alive until it ends.
    c.app.runtime().spawn("plugin:updater|check", [updater, responder] {
      auto r = updater->check();
      if (!r) return responder->reject(r.error());
      responder->resolve(*r ? (*r)->to_json() : json(nullptr));
    });
  };
  s.commands["download_and_install"] = [holder](ServiceCall& c) {
    const json& args = c.request.args;
    const json* rid = nullptr;
    if (args.is_object()) {
      if (auto it = args.find("rid"); it != args.end()) rid = &*it;
    }
    // The range is tested in 64 bits before narrowing, since 4294967297 could otherwise turn into
    // 1 and name another offer.
    if (!rid || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > std::numeric_limits<int>::max()) {
      return c.responder->reject("plugin:updater|download_and_install: missing argument rid");
    }
    auto updater = *holder;
    ResponderPtr responder = c.responder;
    App* app = &c.app;
    const int id = rid->get<int>();
    // The download's bytes flow on a thread of its own, not on a worker of the runtime.
    std::thread([updater, responder, app, id, label = c.request.window] {
      // Linux allows at most 15 characters for a thread name.
      pthread_setname_np(pthread_self(), "update-dl");
      auto r = updater->download_and_install(id, [&](const std::string& event, const json& data) {
        app->emit_to(label, std::string(kDownloadEvent),
                     {{"rid", id}, {"event", event}, {"data", data}});
      });
      if (!r) {
        logger().error("Failed to install update: {}", r.error());
        return responder->reject(r.error());
      }
      responder->resolve(nullptr);
    }).detach();
  };
  return s;
}

}  // namespace desktop::updater
