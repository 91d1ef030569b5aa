// Key pairs, signatures, install trees and archives for the updater's tests. Keys and signatures
// come from the minisign tool itself, so the verifier is checked against the format's own
// implementation.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/tree.h"

namespace velmo_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& text,
                       fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

inline std::string base64_of_file(const fs::path& p) {
  return output_of("base64 -w0 '" + p.string() + "'");
}

// Runs a shell command; a failure is reported with the command and what it printed.
inline bool run(const std::string& cmd) {
  const auto out = output_of(cmd + " 2>&1 </dev/null; echo \"exit $?\"");
  const bool ok = out.ends_with("exit 0\n");
  if (!ok) ADD_FAILURE() << cmd << "\n" << out;
  return ok;
}

// A minisign key pair in `dir`: the secret key file and the configured form of the public key
// (Base64 of its file).
struct KeyPair {
  fs::path secret;
  std::string pubkey;
};
inline KeyPair make_key(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  const auto pub = dir / (name + ".pub");
  const auto sec = dir / (name + ".key");
  EXPECT_TRUE(run("minisign -G -W -f -p '" + pub.string() + "' -s '" + sec.string() + "'"));
  return {sec, base64_of_file(pub)};
}

// The trusted comment of a release of `version`, as the release script writes it.
inline std::string release_comment(const std::string& version) {
  return "velmo " + version + " linux-x86_64 velmo-" + version + "-linux-x86_64.tar.gz";
}

// The signature of `file` by `key`, in its configured form (Base64 of the signature file).
inline std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                        const std::string& comment = release_comment("1.4.0")) {
  const auto sig = file.string() + ".minisig";
  fs::remove(sig);
  EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + key.secret.string() +
                  "' -m '" + file.string() + "' -x '" + sig + "' -t '" + comment + "'"));
  return base64_of_file(sig);
}

// An install tree whose program prints `version`.
inline void make_tree(const fs::path& root, const std::string& version) {
  write_file(root / "bin/velmo", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
  write_file(root / "lib/velmo/libonnxruntime.so.1", "runtime " + version);
  write_file(root / "share/velmo/sounds/bubble_start.wav", "sound " + version);
  write_file(root / "share/applications/com.tarvikstudios.velmo.desktop", "[Desktop Entry]\n");
  write_file(root / "share/icons/hicolor/16x16/apps/com.tarvikstudios.velmo.png", "png");
}

// A gzip tar archive of the tree's contents, as the release script makes it.
inline void pack(const fs::path& tree, const fs::path& archive) {
  EXPECT_TRUE(run("tar --sort=name --owner=0 --group=0 --numeric-owner -C '" + tree.string() +
                  "' -czf '" + archive.string() + "' ."));
}

}  // namespace velmo_test

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo_test {

// An update server on 127.0.0.1: answers paths with a status and a body; a body may be cut
// short (the connection drops) or stall (half of it, then nothing until the server ends).
class UpdateServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    enum class Body { Whole, Chunked, Cut, Stall } mode = Body::Whole;
    std::string location;  // a redirect's target
  };

  UpdateServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.path);
        auto it = answers_.find(req.path);
        if (it == answers_.end()) {
          res.status = 404;
          res.set_content("not here", "text/plain");
          return;
        }
        a = it->second;
      }
      res.status = a.status;
      if (!a.location.empty()) res.set_header("Location", a.location);
      if (a.mode == Answer::Body::Whole) {
        if (!a.body.empty()) res.set_content(a.body, "application/octet-stream");
        return;
      }
      auto body = std::make_shared<std::string>(a.body);
      if (a.mode == Answer::Body::Chunked) {  // no length given
        res.set_chunked_content_provider("application/octet-stream",
                                         [body](std::size_t, httplib::DataSink& sink) {
                                           sink.write(body->data(), body->size());
                                           sink.done();
                                           return true;
                                         });
        return;
      }
      const auto mode = a.mode;
      res.set_content_provider(
          body->size(), "application/octet-stream",
          [this, body, mode](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::size_t half = body->size() / 2;
            if (offset < half) {
              sink.write(body->data() + offset, half - offset);
              return true;
            }
            if (mode == Answer::Body::Stall) {
              while (!ending_)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UpdateServer() {
    ending_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> ending_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

// The endpoint's answer offering `version` at `url`.
inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& signature) {
  return "{\"version\":\"" + version +
         "\",\"notes\":\"Better\",\"pub_date\":\"2026-12-01T10:00:00Z\"," +
         "\"platforms\":{\"linux-x86_64\":{\"url\":\"" + url + "\",\"signature\":\"" + signature +
         "\"}}}";
}

}  // namespace velmo_test
