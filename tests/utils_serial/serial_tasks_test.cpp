// Queued tasks run in order, one at a time, on a pool that runs its tasks in any order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/core/runtime.h"
#include "utils/serial_tasks.h"

namespace velmo_app_lib::utils {
namespace {

TEST(SerialTasks, TasksRunInTheOrderQueuedAndNeverTogether) {
  desktop::Runtime pool(4);
  auto tasks = SerialTasks::create([&pool](std::function<void()> t) { pool.spawn(std::move(t)); });
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    tasks->post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      if (i % 50 == 0) std::this_thread::yield();
      running.fetch_sub(1);
    });
  }
  pool.join();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace velmo_app_lib::utils
