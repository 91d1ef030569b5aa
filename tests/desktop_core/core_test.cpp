#include "desktop/core/runtime.h"
#include "desktop/core/state_registry.h"
#include "desktop/single_instance/single_instance.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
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

TEST_F(SingleInstance, WithoutARuntimeFolderTheFolderIsOneOfTheUsersOwn) {
  const auto home = parent_.path() / "home";
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    fs::path folder;
  };
  const Case cases[] = {
      {"the cache folder named", (parent_.path() / "cache").string(),
       parent_.path() / "cache/com.example.app/instance"},
      {"the home's cache folder", std::nullopt, home / ".cache/com.example.app/instance"},
      {"a relative cache folder is ignored", "relative", home / ".cache/com.example.app/instance"},
  };
  velmo_test::EnvGuard run("XDG_RUNTIME_DIR", std::nullopt);
  velmo_test::EnvGuard home_env("HOME", home.string());
  for (const auto& c : cases) {
    velmo_test::EnvGuard cache("XDG_CACHE_HOME", c.cache);
    const auto folder = single_instance::default_folder("com.example.app");
    EXPECT_EQ(folder, c.folder) << c.name;
    // Its parents are made; the folder itself is the user's alone.
    auto r = single_instance::acquire(folder, {{"velmo"}, "/"});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << c.name;
  }
  velmo_test::EnvGuard runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  EXPECT_EQ(single_instance::default_folder("com.example.app"), "/run/user/1000/com.example.app");
}

TEST_F(SingleInstance, IdleConnectionsDoNotHoldUpAHandOver) {
  auto first = single_instance::acquire(folder_, {{"velmo"}, "/"});
  ASSERT_TRUE(first) << first.error();
  auto& primary = std::get<std::unique_ptr<single_instance::Primary>>(*first);
  std::mutex m;
  std::condition_variable cv;
  std::vector<single_instance::Message> got;
  primary->serve([&](single_instance::Message msg) {
    std::lock_guard lock(m);
    got.push_back(std::move(msg));
    cv.notify_all();
  });
  // Twelve connections that send nothing, then a second launch.
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, primary->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  auto second = single_instance::acquire(folder_, {{"velmo", "--second"}, "/"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<single_instance::HandedOver>(*second));
  // Served one after another, the hand-over would come only after every idle connection's read
  // limit had ended it; served side by side, they are still open.
  int open = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++open;
  }
  EXPECT_GT(open, 0);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"velmo", "--second"}));
  }
  // Each idle one is ended by its own limit.
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
}

TEST(SingleInstancePeers, OnlyTheSameUserMayHandOver) {
  EXPECT_TRUE(single_instance::peer_allowed(1000, 1000));
  EXPECT_FALSE(single_instance::peer_allowed(0, 1000));
  EXPECT_FALSE(single_instance::peer_allowed(1001, 1000));
}

}  // namespace
}  // namespace desktop
