// The lanes of the task runtime under the program's lane rule, sized as a 2-core machine: work
// that fills its lane with blocking stand-ins never holds up the dictation pipeline or a quick
// command; an async command whose answer comes from a completion holds no worker.
#include "lib/lanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "desktop/core/runtime.h"
#include "desktop/core/state_registry.h"
#include "lib/dispatcher.h"

namespace velmo_app_lib {
namespace {

using namespace std::chrono_literals;
using desktop::Lane;

// Tasks that block until released, and count how many have begun.
class Gate {
 public:
  std::function<void()> blocker() {
    return [this] {
      std::unique_lock lock(m_);
      ++begun_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
    };
  }
  bool wait_begun(int n) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, 10s, [&] { return begun_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  int begun_ = 0;
  bool open_ = false;
};

TEST(Lanes, BlockedWorkOnOneLaneNeverDelaysAnother) {
  struct Case {
    const char* blocked;  // fills its lane, and one more waits behind
    const char* probe;
    bool runs_while_blocked;
  };
  const Case cases[] = {
      // A full bulk lane.
      {"transcribe_file", kDictationPipelineWork.data(), true},
      {"transcribe_file", "get_available_models", true},
      {"fetch_post_process_models", "download_model", true},
      {"get_history_entries", kShortcutsWork.data(), true},
      {"reprocess_history_entry", "plugin:fs|write_text_file", true},
      {"plugin:updater|check", kDictationPipelineWork.data(), true},
      {"set_active_model", "is_model_loading", true},
      {"load_translation_model", "cancel_download", true},
      {"transcribe_file", "get_history_entries", false},  // bulk waits behind bulk
      // A dictation in progress.
      {kDictationPipelineWork.data(), "get_current_model", true},
      {kDictationPipelineWork.data(), "transcribe_file", true},
      {kDictationPipelineWork.data(), kDictationPipelineWork.data(), false},  // one at a time
      // A full quick lane.
      {"play_test_sound", kDictationPipelineWork.data(), true},
      {"play_test_sound", "transcribe_file", true},
      {kOpenFolderWork.data(), kDictationPipelineWork.data(), true},  // a file manager that hangs
      {kOpenFolderWork.data(), "get_history_entries", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.blocked) + " / " + c.probe);
    desktop::Runtime rt(desktop::LaneSizes::for_cores(2), lane_for);
    Gate gate;
    const auto size = static_cast<int>(rt.sizes().of(rt.lane_of(c.blocked)));
    for (int i = 0; i <= size; ++i)
      rt.spawn(c.blocked, gate.blocker());
    ASSERT_TRUE(gate.wait_begun(size));
    std::promise<void> ran;
    auto done = ran.get_future();
    rt.spawn(c.probe, [&] { ran.set_value(); });
    if (c.runs_while_blocked) {
      EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    } else {
      // Every worker of the probe's lane is held, so the probe cannot have begun; a probe on
      // another lane finishing first shows the runtime is not simply slow.
      std::promise<void> other;
      rt.spawn(rt.lane_of(c.probe) == Lane::Quick ? Lane::Dictation : Lane::Quick,
               [&] { other.set_value(); });
      ASSERT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
      EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    }
    gate.open();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    rt.join();
  }
}

TEST(Lanes, SizesFollowTheCoresAndTheEnvironment) {
  struct Case {
    unsigned cores;
    desktop::LaneSizes sizes;
  };
  for (const auto& c : {Case{1, {1, 2, 2}}, Case{2, {1, 2, 2}}, Case{6, {1, 2, 3}},
                        Case{15, {1, 2, 4}}, Case{64, {1, 2, 4}}}) {
    const auto s = desktop::LaneSizes::for_cores(c.cores);
    EXPECT_EQ(s.dictation, c.sizes.dictation) << c.cores;
    EXPECT_EQ(s.quick, c.sizes.quick) << c.cores;
    EXPECT_EQ(s.bulk, c.sizes.bulk) << c.cores;
  }
  const char* old = std::getenv("VELMO_RUNTIME_CORES");
  const std::string saved = old ? old : "";
  for (const auto& [value, bulk] : std::vector<std::pair<const char*, unsigned>>{
           {"8", 4},
           {"2", 2},
           {"6", 3},
           {"0", desktop::LaneSizes::for_cores(0).bulk},
           {"x", desktop::LaneSizes::for_cores(0).bulk},
           {"6 ", desktop::LaneSizes::for_cores(0).bulk}}) {
    setenv("VELMO_RUNTIME_CORES", value, 1);
    EXPECT_EQ(lane_sizes_from_environment().bulk, bulk) << value;
  }
  if (old) {
    setenv("VELMO_RUNTIME_CORES", saved.c_str(), 1);
  } else {
    unsetenv("VELMO_RUNTIME_CORES");
  }
}

TEST(Lanes, EveryWorkerHasItsName) {
  desktop::Runtime rt(desktop::LaneSizes{1, 2, 3}, lane_for);
  Gate gate;
  for (int i = 0; i < 6; ++i)
    rt.spawn(i == 0 ? Lane::Dictation : i < 3 ? Lane::Quick : Lane::Bulk, gate.blocker());
  ASSERT_TRUE(gate.wait_begun(6));
  std::multiset<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("rt-")) names.insert(name);
  }
  gate.open();
  EXPECT_EQ(names, (std::multiset<std::string>{"rt-dictation", "rt-quick-0", "rt-quick-1",
                                               "rt-bulk-0", "rt-bulk-1", "rt-bulk-2"}));
}

// A body that defers its reply returns at once; its lane's worker is free while the answer is
// outstanding, and the answer comes from the completion, exactly once.
TEST(Lanes, ADeferredAnswerHoldsNoWorker) {
  desktop::StateRegistry state;
  desktop::Runtime rt(desktop::LaneSizes{1, 1, 1}, lane_for);
  std::vector<std::string> spawned;
  std::mutex spawned_mutex;
  CommandDispatcher d(state, [&](std::string_view command, std::function<void()> task) {
    {
      std::lock_guard lock(spawned_mutex);
      spawned.emplace_back(command);
    }
    rt.spawn(command, std::move(task));
  });
  std::mutex m;
  std::vector<CommandCall::Reply> pending;
  d.add("download_model", CommandKind::Async, [&](CommandCall& c) -> CommandResult {
    std::lock_guard lock(m);
    pending.push_back(c.defer_reply());
    return nullptr;  // ignored
  });
  d.add("get_available_models", CommandKind::Async,
        [](CommandCall&) -> CommandResult { return nlohmann::ordered_json::array(); });
  d.add("throws_after_deferring", CommandKind::Async, [](CommandCall& c) -> CommandResult {
    auto reply = c.defer_reply();
    throw std::runtime_error("broke");
  });

  struct Answer {
    std::promise<std::pair<bool, nlohmann::ordered_json>> p;
    std::future<std::pair<bool, nlohmann::ordered_json>> f = p.get_future();
  };
  auto call = [&](const std::string& cmd, Answer& a) {
    desktop::InvokeRequest r{cmd, nlohmann::json::object(), false, "main", "velmo://app/", nullptr};
    auto responder =
        std::make_shared<desktop::Responder>(cmd, [&a](bool ok, nlohmann::ordered_json v) {
          a.p.set_value({ok, std::move(v)});
        });
    ASSERT_TRUE(d.handle_invoke(r, responder));
  };
  Answer downloads[3], quick, thrown;
  for (auto& a : downloads)
    call("download_model", a);
  call("get_available_models", quick);  // the one quick worker is free again
  ASSERT_EQ(quick.f.wait_for(10s), std::future_status::ready);
  for (auto& a : downloads)
    EXPECT_EQ(a.f.wait_for(0s), std::future_status::timeout);
  call("throws_after_deferring", thrown);
  ASSERT_EQ(thrown.f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(thrown.f.get(), std::make_pair(false, nlohmann::ordered_json("broke")));

  rt.join();  // the bodies have all run
  ASSERT_EQ(pending.size(), 3u);
  pending[0](nullptr);
  pending[1](std::unexpected("Failed to download model: HTTP 404 Not Found"));
  pending[2](nullptr);
  pending[2](std::unexpected("late"));  // a second answer is dropped
  EXPECT_EQ(downloads[0].f.get(), std::make_pair(true, nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(downloads[1].f.get(),
            std::make_pair(false, nlohmann::ordered_json("Failed to download model: HTTP 404 "
                                                         "Not Found")));
  EXPECT_EQ(downloads[2].f.get(), std::make_pair(true, nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(spawned, (std::vector<std::string>{"download_model", "download_model", "download_model",
                                               "get_available_models", "throws_after_deferring"}));
}

}  // namespace
}  // namespace velmo_app_lib
