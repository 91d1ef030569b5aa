// A mutex with a rank in the manager's lock order. In builds with lock checking on (tests), a
// lock taken while a later-ranked one is held by the same thread counts as a violation.
#pragma once

#include <atomic>
#include <mutex>

namespace velmo_app_lib::managers::audio {

class OrderedMutex {
 public:
  explicit OrderedMutex(int rank) : rank_(rank) {}
  void lock();
  void unlock();
  int rank() const { return rank_; }

  // Lock-order violations seen since the start (counted only while checking is on).
  static std::size_t violations();
  static void set_checking(bool on);

 private:
  std::mutex mutex_;
  int rank_;
};

}  // namespace velmo_app_lib::managers::audio
