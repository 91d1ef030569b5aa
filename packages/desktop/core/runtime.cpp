#include "desktop/core/runtime.h"

#include "desktop/log/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <exception>
#include <thread>

namespace {
constinit desktop::log::Target logger{"desktop::runtime"};
}  // namespace

namespace desktop {

struct Runtime::Impl {
  explicit Impl(unsigned n) : pool(n) {}
  asio::thread_pool pool;
};

Runtime::Runtime(unsigned threads) {
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

Runtime::~Runtime() {
  impl_->pool.join();
}

void Runtime::spawn(std::function<void()> task) {
  asio::post(impl_->pool, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logger().error("Task failed: {}", e.what());
    } catch (...) {
      logger().error("Task failed with an unknown exception");
    }
  });
}

void Runtime::join() {
  impl_->pool.join();
}

}  // namespace desktop
