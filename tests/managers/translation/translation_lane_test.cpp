// load_translation_model through the dispatcher on the lanes: a missing model's files arrive on
// a thread of their own while the bulk lane's one worker stays free; the load then answers.
// Before httplib: its resolver header defines a macro that breaks Eigen.
#include "managers/translation/translation_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "desktop/core/runtime.h"
#include "desktop/core/state_registry.h"
#include "http_test_support.h"
#include "lib/command_table.h"
#include "lib/lanes.h"
#include "test_support.h"

namespace velmo_app_lib::managers::translation {
namespace {

using namespace std::chrono_literals;

TEST(TranslationLane, AMissingModelDownloadsWithoutHoldingABulkWorker) {
  velmo_test::TempDir dir;
  velmo_test::FileServer server;
  for (const auto& [file, from] : velmo_test::fixture_model_files()) {
    server.set("/translation-models/de/" + file,
               {velmo_test::read_file(velmo_test::fixture(from))});
  }
  // The transfer is held until the gate opens.
  std::mutex m;
  std::condition_variable cv;
  bool open = false, waiting = false;
  auto manager = std::make_shared<TranslationManager>(
      dir.path() / "translation_models",
      [&]() -> std::unique_ptr<TranslationHttpClient> {
        std::unique_lock lock(m);
        waiting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return std::make_unique<velmo_test::HttplibClient>();
      },
      server.base_url());
  desktop::StateRegistry state;
  state.manage(manager);
  desktop::Runtime rt(desktop::LaneSizes{1, 1, 1}, lane_for);
  ASSERT_EQ(rt.lane_of("load_translation_model"), desktop::Lane::Bulk);
  CommandDispatcher d(state, [&](std::string_view command, std::function<void()> task) {
    rt.spawn(command, std::move(task));
  });
  for (const auto& row : command_table()) {
    if (row.name == "load_translation_model") d.add(std::string(row.name), row.runs, row.body);
  }

  auto call = [&](nlohmann::json args) {
    auto answer = std::make_shared<std::promise<std::pair<bool, nlohmann::ordered_json>>>();
    desktop::InvokeRequest r{"load_translation_model", std::move(args), false, "main",
                             "velmo://app/",           nullptr};
    auto responder = std::make_shared<desktop::Responder>(
        "load_translation_model", [answer](bool ok, nlohmann::ordered_json v) {
          answer->set_value({ok, std::move(v)});
        });
    EXPECT_TRUE(d.handle_invoke(r, responder));
    return answer->get_future();
  };
  auto loaded = call({{"langCode", "de"}});
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return waiting; }));
  }
  std::promise<void> probe;
  rt.spawn(desktop::Lane::Bulk, [&] { probe.set_value(); });
  EXPECT_EQ(probe.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(loaded.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  ASSERT_EQ(loaded.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(loaded.get(), std::make_pair(true, nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(manager->loaded_language(), "de");
  EXPECT_EQ(server.requests().size(), 4u);

  // A model already there loads on the lane; a failed transfer answers with the load's text.
  EXPECT_EQ(call({{"langCode", "de"}}).get(),
            std::make_pair(true, nlohmann::ordered_json(nullptr)));
  EXPECT_EQ(server.requests().size(), 4u);
  auto failed = call({{"langCode", "fr"}}).get();
  EXPECT_FALSE(failed.first);
  EXPECT_TRUE(failed.second.get<std::string>().starts_with("Failed to load translation model: "))
      << failed.second.dump();
  EXPECT_EQ(manager->loaded_language(), "de");
  rt.join();
}

}  // namespace
}  // namespace velmo_app_lib::managers::translation
