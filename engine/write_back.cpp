#include "engine/write_back.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "engine/helper_thread.h"

namespace {

// How often the thread looks at what was written (twice as long after each
// look that finds nothing new, up to the longest pause), and how much it
// hands to the kernel at least at once. Only whole runs of this size are
// handed over, so that no page the writer may still append to is under
// write-back.
constexpr std::chrono::microseconds LOOK_AGAIN(1000);
constexpr std::chrono::microseconds LONGEST_PAUSE(20000);
constexpr uint64_t RUN = 1 << 20;


}  // namespace

bool write_back::start(int fd) {
  if (running_) return true;
  fd_ = fd;
  stopping_ = false;
  written_.store(0, std::memory_order_relaxed);
  running_ = start_helper_thread(&thread_, run, this);
  return running_;
}

void* write_back::run(void* self) {
  static_cast<write_back*>(self)->pass();
  return nullptr;
}

void write_back::pass() {
  uint64_t started = 0;
  auto pause = LOOK_AGAIN;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    stopped_.wait_for(lock, pause);
    uint64_t up_to = written_.load(std::memory_order_relaxed) / RUN * RUN;
    if (up_to > started) {
      lock.unlock();
      (void)sync_file_range(fd_, static_cast<off64_t>(started), static_cast<off64_t>(up_to - started),
                            SYNC_FILE_RANGE_WRITE);
      started = up_to;
      pause = LOOK_AGAIN;
      lock.lock();
    } else {
      pause = std::min(2 * pause, LONGEST_PAUSE);
    }
  }
}

void write_back::stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_one();
  pthread_join(thread_, nullptr);
  running_ = false;
}
