/*
 * Wraps a mutex so that each thread keeps a list of the ranks it holds, against which a new lock
 * is compared.
 */
#include "managers/audio/ordered_mutex.h"

#include <algorithm>
#include <vector>

#include "desktop/log/log.h"

namespace velmo_app_lib::managers::audio {

namespace {
std::atomic<bool> g_checking{false};
std::atomic<std::size_t> g_violations{0};
thread_local std::vector<int> t_held;
}  // namespace

void OrderedMutex::lock() {
  if (g_checking.load(std::memory_order_relaxed)) {
    // Done before blocking, so a deadlock still gets logged; an equal rank counts too, and the
    // lock is then taken regardless.
    if (!t_held.empty() && *std::max_element(t_held.begin(), t_held.end()) >= rank_) {
      g_violations.fetch_add(1);
      desktop::log::get("velmo_app_lib::managers::audio")
          .error("Lock order violated: rank {} taken while holding rank {}", rank_,
                 *std::max_element(t_held.begin(), t_held.end()));
    }
  }
  mutex_.lock();
  t_held.push_back(rank_);
}

void OrderedMutex::unlock() {
  auto it = std::find(t_held.rbegin(), t_held.rend(), rank_);
  // `std::next(it).base()` points at the element `it` refers to, so locks may be released in any
  // order.
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
  mutex_.unlock();
}

std::size_t OrderedMutex::violations() {
  return g_violations.load();
}
void OrderedMutex::set_checking(bool on) {
  g_checking.store(on);
}

}  // namespace velmo_app_lib::managers::audio
