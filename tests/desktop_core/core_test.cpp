#include "desktop/core/runtime.h"
#include "desktop/core/state_registry.h"
#include "desktop/single_instance/single_instance.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

namespace desktop {
namespace {

namespace fs = std::filesystem;

struct Coordinator {
  int id;
};

TEST(StateRegistry, FirstRegistrationStaysOnceRunning) {
  StateRegistry r;
  EXPECT_EQ(r.try_get<Coordinator>(), nullptr);
  EXPECT_TRUE(r.manage(std::make_shared<Coordinator>(Coordinator{1})));
  r.set_running();
  EXPECT_FALSE(r.manage(std::make_shared<Coordinator>(Coordinator{2})));
  EXPECT_EQ(r.get<Coordinator>()->id, 1);
  EXPECT_TRUE(r.contains<Coordinator>());
}

TEST(StateRegistryDeath, SecondRegistrationWhileAssemblingIsFatal) {
  StateRegistry r;
  r.manage(std::make_shared<Coordinator>(Coordinator{1}));
  EXPECT_DEATH(r.manage(std::make_shared<Coordinator>(Coordinator{2})), "already managed");
}

TEST(StateRegistryDeath, LookingUpAnUnregisteredTypeIsFatal) {
  StateRegistry r;
  EXPECT_DEATH((void)r.get<Coordinator>(), "Coordinator");
}

TEST(Runtime, RunsEveryTaskOnItsWorkers) {
  Runtime rt(3);
  std::atomic<int> done{0};
  std::atomic<bool> on_caller{false};
  auto me = std::this_thread::get_id();
  for (int i = 0; i < 100; ++i) {
    rt.spawn([&] {
      if (std::this_thread::get_id() == me) on_caller = true;
      ++done;
    });
  }
  rt.spawn([] { throw std::runtime_error("boom"); });  // logged, the pool goes on
  rt.join();
  EXPECT_EQ(done, 100);
  EXPECT_FALSE(on_caller);
}

TEST(Runtime, JoinRunsWhatTasksQueueOnOtherLanesMeanwhile) {
  Runtime rt(LaneSizes{1, 1, 1}, [](std::string_view work) {
    return work == "bulk" ? Lane::Bulk : work == "dictation" ? Lane::Dictation : Lane::Quick;
  });
  std::atomic<int> done{0};
  rt.spawn("quick", [&] {
    rt.spawn("bulk", [&] {
      rt.spawn("dictation", [&] { ++done; });
      ++done;
    });
    ++done;
  });
  rt.join();
  EXPECT_EQ(done, 3);
  rt.spawn([&] { ++done; });  // after the join: dropped
  EXPECT_EQ(done, 3);
}

class SingleInstance : public ::testing::Test {
 protected:
  velmo_test::TempDir parent_{"velmo-si"};
  fs::path folder_ = parent_.path() / "instance";  // created by the code under test
};

TEST_F(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirst) {
  auto first = single_instance::acquire(folder_, {{"velmo"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Primary>>(*first));
  auto& primary = std::get<std::unique_ptr<single_instance::Primary>>(*first);
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::mutex m;
  std::condition_variable cv;
  std::vector<single_instance::Message> got;
  primary->serve([&](single_instance::Message msg) {
    std::lock_guard lock(m);
    got.push_back(std::move(msg));
    cv.notify_all();
  });
  auto second = single_instance::acquire(
      folder_, {{"/usr/bin/velmo", "--toggle-transcription", "é \"quoted\""}, "/tmp/work"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<single_instance::HandedOver>(*second));
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].args,
            (std::vector<std::string>{"/usr/bin/velmo", "--toggle-transcription", "é \"quoted\""}));
  EXPECT_EQ(got[0].cwd, "/tmp/work");
  lock.unlock();

  primary->release();
  auto third = single_instance::acquire(folder_, {{"velmo"}, "/"});
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<single_instance::Primary>>(*third));
}

TEST_F(SingleInstance, RacingFirstLaunchesEndWithOnePrimary) {
  constexpr int kRacers = 8;
  std::atomic<int> primaries{0}, handed{0}, failed{0};
  std::vector<std::unique_ptr<single_instance::Primary>> keep(kRacers);
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < kRacers; ++i) {
    threads.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      auto r = single_instance::acquire(folder_, {{"velmo", std::to_string(i)}, "/"});
      if (!r) {
        ++failed;
      } else if (auto* p = std::get_if<std::unique_ptr<single_instance::Primary>>(&*r)) {
        ++primaries;
        (*p)->serve([](single_instance::Message) {});
        keep[i] = std::move(*p);
      } else {
        ++handed;
      }
    });
  }
  go = true;
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed, kRacers - 1);
  EXPECT_EQ(failed, 0);
}

TEST_F(SingleInstance, FoldersOthersCanReachAreRefused) {
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  auto r = single_instance::acquire(folder_, {{"velmo"}, "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("open to other users"), std::string::npos) << r.error();
  fs::remove_all(folder_);
  fs::create_directories(folder_.parent_path());
  fs::create_directory_symlink("/tmp", folder_);
  EXPECT_FALSE(single_instance::ensure_private_folder(folder_));
  fs::remove(folder_);
}

TEST(SingleInstancePeers, OnlyTheSameUserMayHandOver) {
  EXPECT_TRUE(single_instance::peer_allowed(1000, 1000));
  EXPECT_FALSE(single_instance::peer_allowed(0, 1000));
  EXPECT_FALSE(single_instance::peer_allowed(1001, 1000));
}

}  // namespace
}  // namespace desktop
