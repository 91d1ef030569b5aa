// Shared helpers of the history tests: temporary folders, fakes of the services, a log capture,
// row inserts and WAV writers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/log/log.h"
#include "managers/history/history_manager.h"
#include "managers/history/history_services.h"
#include "support/log_capture.h"
#include "utils/sqlite.h"

namespace velmo_test::history {

namespace fs = std::filesystem;
namespace mh = velmo_app_lib::managers::history;
namespace sqlite = velmo_app_lib::utils::sqlite;

// Owns a fresh folder and removes it with its contents on destruction, so paths built from path()
// are useful only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velmo-history-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload reports file system errors without throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream closes on return, so the bytes are written out before
// the code under test opens the file.
inline void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Keeps the settings in memory. Both setters raise the same write counter, while a test that
// assigns period or limit directly leaves it alone.
class FakeSettings final : public mh::HistorySettings {
 public:
  mh::RecordingRetentionPeriod period = mh::RecordingRetentionPeriod::PreserveLimit;
  std::uint64_t limit = 5;
  int writes = 0;
  mh::RecordingRetentionPeriod recording_retention_period() override { return period; }
  std::uint64_t history_limit() override { return limit; }
  void set_recording_retention_period(mh::RecordingRetentionPeriod p) override {
    period = p;
    ++writes;
  }
  void set_history_limit(std::uint64_t l) override {
    limit = l;
    ++writes;
  }
};

// Stores events in the order they arrive. With fail set, emit returns an error and records
// nothing, so sent holds just the accepted events.
class FakeEvents final : public mh::HistoryEventSink {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  bool fail = false;
  // Guards sent, because several threads may emit through one manager; tests that read the list
  // directly do so after joining their threads.
  std::mutex mutex;
  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::json& payload) override {
    std::lock_guard lock(mutex);
    if (fail) return std::unexpected(std::string("window gone"));
    sent.emplace_back(std::string(event), payload);
    return {};
  }
};

// Time stands still at 0 until a test changes now, so results that depend on age can be repeated
// exactly.
class FakeClock final : public mh::HistoryClock {
 public:
  std::int64_t now = 0;
  std::int64_t now_unix_seconds() override { return now; }
};

// The records of one log target (the history manager's by default) as "LEVEL message" lines.
class LogCapture : public velmo_test::LogCapture {
 public:
  explicit LogCapture(std::string target = "velmo_app_lib::managers::history")
      : velmo_test::LogCapture(std::move(target)) {}
  bool contains_prefix(std::string_view prefix) {
    return velmo_test::LogCapture::contains_prefix(prefix, true);
  }
};

// The helpers below each open their own connection instead of borrowing the manager's, so they see
// what was committed to the file.
inline sqlite::Connection open_db(const fs::path& db) {
  auto c = sqlite::Connection::open(db);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
  return std::move(*c);
}

// Takes several statements at once, which trigger bodies with inner semicolons need. Its ASSERT
// leaves this helper, not the calling test, which goes on after a failure.
inline void exec(const fs::path& db, const std::string& sql) {
  auto c = open_db(db);
  auto r = c.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << " in " << sql;
}

// Expects a query that yields at least one row and returns its first column. A comparison works
// too: SQLite gives 1 for true and 0 for false.
inline std::int64_t query_int(const fs::path& db, const std::string& sql) {
  auto c = open_db(db);
  auto s = c.prepare(sql);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  auto row = s->step();
  EXPECT_TRUE(row.has_value() && *row);
  return s->column_int64(0);
}

// Tests name the fields they care about and leave the rest at these defaults. Designated
// initializers must follow the declaration order, so reordering the fields breaks the callers.
struct Row {
  std::string file_name = "a.wav";
  std::int64_t timestamp = 0;
  int saved = 0;
  std::string title = "Title";
  std::string text = "text";
};

// Inserts a row with every NOT NULL column filled; returns its id.
inline std::int64_t insert_row(const fs::path& db, const Row& r) {
  auto c = open_db(db);
  auto s = c.prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, "
      "transcription_text) VALUES (?1, ?2, ?3, ?4, ?5)");
  EXPECT_TRUE(s.has_value());
  (void)s->bind(1, r.file_name);
  (void)s->bind(2, r.timestamp);
  (void)s->bind(3, std::int64_t{r.saved});
  (void)s->bind(4, r.title);
  (void)s->bind(5, r.text);
  auto done = s->run();
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().message);
  // SQLite keeps the last row id per connection, so it must be read from the handle that ran the
  // insert.
  return sqlite3_last_insert_rowid(c.handle());
}

// A canonical WAV file: format tag, channels, rate, bytes per sample, bits, raw data bytes.
inline std::string wav_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bytes_per_sample, std::uint16_t bits,
                             const std::string& data, const std::string& extra_chunks = {}) {
  // WAV numbers are little-endian: 0xFFFE becomes the bytes FE FF.
  auto le16 = [](std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char((v >> 24) & 0xFF)};
  };
  // The bytes of one frame across all channels: stereo with 2 bytes per sample gives 4, and at
  // 44100 Hz a byte rate of 176400. It does not depend on bits, so a test can describe 12-bit
  // samples in 2-byte containers.
  std::uint16_t align = static_cast<std::uint16_t>(channels * bytes_per_sample);
  std::string fmt =
      le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
  // The extension adds 24 bytes to the plain 16, giving a 40-byte chunk. The 22 counts what
  // follows its own field: 2 + 4 + 16. The string needs its explicit length because it contains
  // zero bytes.
  if (tag == 0xFFFE) {
    // cbSize, valid bits, channel mask, sub-format GUID (PCM).
    fmt += le16(22) + le16(bits) + le32(0) + le16(1) +
           std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  // Extra chunks go in between fmt and data as they are, so the caller supplies their headers and
  // padding. Without them the sample data starts at byte 44 for a plain fmt chunk.
  std::string body = "WAVE" + std::string("fmt ") + le32(static_cast<std::uint32_t>(fmt.size())) +
                     fmt + extra_chunks + "data" + le32(static_cast<std::uint32_t>(data.size())) +
                     data;
  // The RIFF size counts everything after its own field: 8 bytes of samples with a plain fmt chunk
  // give 36 + 8 = 44.
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

inline std::string pcm16(const std::vector<std::int16_t>& values) {
  std::string out;
  for (auto v : values) {
    // Going through the unsigned type makes the shift below yield the plain high byte: -32768
    // becomes 0x8000 and is stored as 00 80.
    auto u = static_cast<std::uint16_t>(v);
    out.push_back(char(u & 0xFF));
    out.push_back(char(u >> 8));
  }
  return out;
}

// A manager on a fresh application-data folder with fakes for its services.
struct HistoryFixture {
  // Declared first and so destroyed last: the fixture lets go of its manager before the folder
  // under it is removed.
  TempDir dir;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<mh::HistoryManager> manager;

  HistoryFixture() {
    // The fakes are shared with the manager, so a test can still change their behaviour after
    // creation, for instance by setting events->fail.
    auto m = mh::HistoryManager::create(dir.path(), {settings, events, clock});
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().text());
    manager = *m;
  }
  fs::path db() const { return manager->db_path(); }
  fs::path recordings() const { return manager->recordings_dir(); }
  std::int64_t add(const Row& r, std::optional<std::string> recording = std::nullopt) {
    // The name is joined to the folder unchecked. Tests with names that leave the folder therefore
    // pass no recording and store just the row.
    if (recording) write_file(recordings() / r.file_name, *recording);
    return insert_row(db(), r);
  }
  std::int64_t count() const {
    return query_int(db(), "SELECT COUNT(*) FROM transcription_history");
  }
};

}  // namespace velmo_test::history
